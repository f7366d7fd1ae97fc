/*
 * Tests the component base and the anti-freeze singleton. A component's most derived
 * InitializeDefaults runs exactly once, whether or not it has an owner. Each live component holds
 * a reference on the global socket stack, and freeing the last component deletes the stack. Work
 * events fire only at the outermost nesting level per mode and can be redirected to a work target.
 * Status codes are formatted into text. Only one anti-freeze may exist at a time, and it processes
 * only on the main thread.
 */
#include "io/IdComponent.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/IdAntiFreezeBase.h"
#include "base/IdGlobal.h"
#include "stack/IdStack.h"

namespace lanvex {
namespace {

// A component whose defaults come from its own InitializeDefaults.
class TTestComponent : public TIdComponent {
 protected:
  using TIdComponent::TIdComponent;
  // With the destructor protected, outside code cannot delete the component directly, so the tests
  // release it through Free or TComponentPtr.
  ~TTestComponent() override = default;

 public:
  using TIdComponent::ReportStatus;

  int InitCount = 0;
  String Setting;

 protected:
  // Calls the base first so its defaults are in place; InitCount then shows that this override ran
  // once per construction.
  void InitializeDefaults() override {
    TIdComponent::InitializeDefaults();
    ++InitCount;
    Setting = u"default";
  }
};

TEST(IdComponent, BothConstructorsRunTheMostDerivedInitializer) {
  TComponentPtr<TTestComponent> LOwner(CreateComponent<TTestComponent>(nullptr));
  auto* LOwned = CreateComponent<TTestComponent>(LOwner.get());
  for (TTestComponent* LComponent : {LOwner.get(), LOwned}) {
    EXPECT_EQ(LComponent->InitCount, 1);
    EXPECT_EQ(LComponent->Setting, u"default");
  }
  EXPECT_EQ(LOwned->Owner(), LOwner.get());
  EXPECT_EQ(TIdBaseComponent::Version(), String(Id_Version));
}

TEST(IdComponent, ComponentsKeepTheStackAlive) {
  // Requires that no component is left over from an earlier test, or the stack would already
  // exist.
  ASSERT_EQ(GlobalSocketStack(), nullptr);
  auto LOwner = CreateComponent<TTestComponent>(nullptr);
  EXPECT_NE(GlobalSocketStack(), nullptr);
  // This owned component is freed along with its owner further down.
  CreateComponent<TTestComponent>(LOwner.get());
  auto LOther = CreateComponent<TTestComponent>(nullptr);
  Free(LOther);
  EXPECT_NE(GlobalSocketStack(), nullptr);
  Free(LOwner);  // frees its owned component too
  // Releasing the last component's reference deletes the global stack.
  EXPECT_EQ(GlobalSocketStack(), nullptr);
}

TEST(IdComponent, FailedStackCreationLeavesNoReference) {
  const TIdStackClass LClass = GetStackClass();
  // Without a stack class, creating a component throws; the class is restored right after so later
  // tests work.
  SetStackClass(nullptr);
  EXPECT_THROW(CreateComponent<TTestComponent>(nullptr), EIdException);
  SetStackClass(LClass);
  // The failed component released nothing it had not taken: the count is still 0.
  TComponentPtr<TTestComponent> LComponent(CreateComponent<TTestComponent>(nullptr));
  EXPECT_NE(GlobalSocketStack(), nullptr);
  // Freeing the only component drops the count to zero again, which shows the failed creation left
  // no extra reference behind.
  LComponent.reset();
  EXPECT_EQ(GlobalSocketStack(), nullptr);
}

// Records each work event as text, with the mode as an integer: 0 for wmRead and 1 for wmWrite, as
// the expected list shows.
struct TWorkLog {
  std::vector<String> Events;
  void Attach(TIdComponent& AComponent) {
    AComponent.SetOnWorkBegin([this](TComponent*, TWorkMode AMode, std::int64_t AMax) {
      Events.push_back(Format(u"begin %d %d", {static_cast<int>(AMode), AMax}));
    });
    AComponent.SetOnWork([this](TComponent*, TWorkMode AMode, std::int64_t ACount) {
      Events.push_back(Format(u"work %d %d", {static_cast<int>(AMode), ACount}));
    });
    AComponent.SetOnWorkEnd([this](TComponent*, TWorkMode AMode) {
      Events.push_back(Format(u"end %d", {static_cast<int>(AMode)}));
    });
  }
};

TEST(IdComponent, NestedWorkFiresOnlyAtTheOutermostLevel) {
  TComponentPtr<TTestComponent> LComponent(CreateComponent<TTestComponent>(nullptr));
  TWorkLog LLog;
  LLog.Attach(*LComponent);
  // DoWork before any BeginWork fires nothing.
  LComponent->DoWork(wmRead, 5);  // outside BeginWork: nothing
  LComponent->BeginWork(wmRead, 100);
  // A nested BeginWork of the same mode fires no event, and its maximum of 7 is not reported.
  LComponent->BeginWork(wmRead, 7);
  LComponent->DoWork(wmRead, 10);
  // Work events carry a running total: 10, then 10 + 5 = 15.
  LComponent->DoWork(wmRead, 5);
  LComponent->EndWork(wmRead);
  // A different mode has its own nesting level, so wmWrite fires its begin and end events even
  // inside the read work.
  LComponent->BeginWork(wmWrite, 3);
  LComponent->EndWork(wmWrite);
  // Only the outermost EndWork of the read work fires "end 0".
  LComponent->EndWork(wmRead);
  EXPECT_EQ(LLog.Events, (std::vector<String>{u"begin 0 100", u"work 0 10", u"work 0 15",
                                              u"begin 1 3", u"end 1", u"end 0"}));
}

TEST(IdComponent, WorkTargetReceivesWorkAndIsClearedWhenFreed) {
  TComponentPtr<TTestComponent> LSource(CreateComponent<TTestComponent>(nullptr));
  auto LTarget = CreateComponent<TTestComponent>(nullptr);
  TWorkLog LSourceLog, LTargetLog;
  LSourceLog.Attach(*LSource);
  LTargetLog.Attach(*LTarget);
  // With a target set, the source's events go to the target's handlers, and the source's own log
  // stays empty.
  LSource->SetWorkTarget(LTarget.get());
  LSource->BeginWork(wmWrite, 2);
  LSource->DoWork(wmWrite, 2);
  LSource->EndWork(wmWrite);
  EXPECT_TRUE(LSourceLog.Events.empty());
  EXPECT_EQ(LTargetLog.Events.size(), 3u);
  // Freeing the target clears the source's WorkTarget, so the next BeginWork fires on the source
  // itself.
  Free(LTarget);
  EXPECT_EQ(LSource->WorkTarget(), nullptr);
  LSource->BeginWork(wmWrite, 1);
  EXPECT_EQ(LSourceLog.Events.size(), 1u);
}

TEST(IdComponent, ReportStatusFormatsTheStatusText) {
  TComponentPtr<TTestComponent> LComponent(CreateComponent<TTestComponent>(nullptr));
  std::vector<String> LTexts;
  LComponent->SetOnStatus([&](TComponent* ASender, TIdStatus, const String& AText) {
    EXPECT_EQ(ASender, LComponent.get());
    LTexts.push_back(AText);
  });
  // With no argument the name slot is left empty, which gives "Resolving hostname ."; hsStatusText
  // uses its argument as the whole text.
  LComponent->ReportStatus(hsResolving);
  LComponent->ReportStatus(hsResolving, {u"example"});
  LComponent->ReportStatus(hsConnected);
  LComponent->ReportStatus(hsStatusText, {u"free text"});
  EXPECT_EQ(LTexts, (std::vector<String>{u"Resolving hostname .", u"Resolving hostname example.",
                                         u"Connected.", u"free text"}));
}

class TTestAntiFreeze : public TIdAntiFreezeBase {
 protected:
  using TIdAntiFreezeBase::TIdAntiFreezeBase;
  ~TTestAntiFreeze() override = default;

 public:
  int Processed = 0;
  void Process() override { ++Processed; }
};

TEST(IdAntiFreeze, OneInstancePerProcess) {
  TComponentPtr<TTestAntiFreeze> LFirst(CreateComponent<TTestAntiFreeze>(nullptr));
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), LFirst.get());
  EXPECT_TRUE(LFirst->Active());
  // An active instance has an idle timeout of 250 by default.
  EXPECT_EQ(LFirst->IdleTimeOut(), 250);
  try {
    // A second instance throws, and the first one stays registered.
    CreateComponent<TTestAntiFreeze>(nullptr);
    FAIL() << "no exception";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), u"Only one TIdAntiFreeze can exist per application.");
  }
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), LFirst.get());
  // Destroying the instance clears the registration, so a new one can be created.
  LFirst.reset();
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), nullptr);
  TComponentPtr<TTestAntiFreeze> LSecond(CreateComponent<TTestAntiFreeze>(nullptr));
  EXPECT_EQ(TIdAntiFreezeBase::Instance(), LSecond.get());
}

TEST(IdAntiFreeze, ProcessesOnlyOnTheMainThreadWhenActive) {
  ASSERT_TRUE(IsMainThread());
  // With no instance there is nothing to use.
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
  TComponentPtr<TTestAntiFreeze> LFreeze(CreateComponent<TTestAntiFreeze>(nullptr));
  // The idle timeout of 5 sets the slice length for the Sleep below.
  LFreeze->SetIdleTimeOut(5);
  EXPECT_TRUE(TIdAntiFreezeBase::ShouldUse());
  TIdAntiFreezeBase::DoProcess(false);  // only when idle
  EXPECT_EQ(LFreeze->Processed, 0);
  TIdAntiFreezeBase::DoProcess(true);
  EXPECT_EQ(LFreeze->Processed, 1);
  // Sleep(12) with 5 ms slices runs 5 + 5 + 2, one Process call each, so the count goes from 1 to
  // 4.
  TIdAntiFreezeBase::Sleep(12);  // two slices and the remainder
  EXPECT_EQ(LFreeze->Processed, 4);
  // A worker thread gets false even while an active instance exists.
  std::thread([] { EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse()); }).join();
  // Deactivating the instance turns ShouldUse off on the main thread as well.
  LFreeze->SetActive(false);
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
}

}  // namespace
}  // namespace lanvex
