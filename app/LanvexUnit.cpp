#include "app/LanvexUnit.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <algorithm>
#include <exception>

#include "app/LanvexPortHolder.h"
#include "ui_LanvexUnit.h"

namespace lanvex {

namespace {

constexpr std::uint32_t Id_MaxPort = 65535;

QString ToQString(const String& AText) {
  return QString::fromStdU16String(AText);
}

}  // namespace

TForm1* Form1 = nullptr;

std::uint16_t PortFromText(const String& AText) {
  const String LText = Trim(AText);
  std::size_t LPos = 0;
  const bool LNegative = !LText.empty() && LText[0] == u'-';
  if (!LText.empty() && (LText[0] == u'+' || LNegative)) ++LPos;
  if (LPos == LText.size()) throw EConvertError(Format(RSNotAnInteger, {AText}));
  std::uint32_t LValue = 0;
  bool LOutOfRange = false;
  for (; LPos < LText.size(); ++LPos) {
    const Char LChar = LText[LPos];
    if (LChar < u'0' || LChar > u'9') throw EConvertError(Format(RSNotAnInteger, {AText}));
    // Once past the limit the value only needs to stay past it, so it cannot overflow.
    if (!LOutOfRange) {
      LValue = LValue * 10 + static_cast<std::uint32_t>(LChar - u'0');
      LOutOfRange = LValue > Id_MaxPort;
    }
  }
  if (LOutOfRange || (LNegative && LValue != 0)) {
    throw EConvertError(Format(RSInvalidPortNumber, {AText}));
  }
  return static_cast<std::uint16_t>(LValue);
}

template <class THandler>
bool TForm1::Guarded(THandler&& AHandler) {
  try {
    AHandler();
    return true;
  } catch (const EAbort&) {
    // Ends the handler without a report.
  } catch (const Exception& E) {
    ShowError(ToQString(E.Message()), InformativeText(E));
  } catch (const std::exception& E) {
    ShowError(QString::fromUtf8(E.what()), QString());
  }
  return false;
}

TForm1::TForm1(QWidget* AParent) : QWidget(AParent), FUi(std::make_unique<Ui::TForm1>()) {
  FUi->setupUi(this);
  Edit1 = FUi->Edit1;
  Label1 = FUi->Label1;
  Button1 = FUi->Button1;
  Button2 = FUi->Button2;
  Edit2 = FUi->Edit2;
  Label2 = FUi->Label2;
  Memo1 = FUi->Memo1;

  // Tahoma is rarely installed here: let the font match fall back to a sans face.
  QFont LFont = font();
  LFont.setStyleHint(QFont::SansSerif);
  setFont(LFont);
  // Labels fit their captions, as the stored widths did with Tahoma; the fallback face is wider.
  for (QLabel* LLabel : {Label1, Label2}) {
    LLabel->resize(std::max(LLabel->width(), LLabel->sizeHint().width()), LLabel->height());
  }

  FServer.reset(CreateComponent<TLanvexHTTPServer>(nullptr));
  FServer->ApplyLimits(DefaultLanvexLimits());
  IdHTTPServer1 = FServer.get();
  IdHTTPServer1->SetOnCommandGet(
      [this](TIdContext* AContext, TIdHTTPRequestInfo* ARequest, TIdHTTPResponseInfo* AResponse) {
        IdHTTPServer1CommandGet(AContext, ARequest, AResponse);
      });

  FMessage.SetText(Edit2->text().toStdU16String());
  connect(Edit2, &QLineEdit::textChanged, this,
          [this](const QString& AText) { FMessage.SetText(AText.toStdU16String()); });
  connect(Button1, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button1Click(Button1); }); });
  connect(Button2, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button2Click(Button2); }); });
}

TForm1::~TForm1() {
  // No worker may still post to this object or read FMessage once destruction goes on.
  IdHTTPServer1 = nullptr;
  FServer.reset();
}

void TForm1::Button2Click(QObject* /*Sender*/) {
  close();
}

void TForm1::Button1Click(QObject* /*Sender*/) {
  if (IdHTTPServer1->Active()) {
    IdHTTPServer1->SetActive(false);
    Button1->setText(QStringLiteral("Старт"));
    return;
  }
  const std::uint16_t LPort = PortFromText(Edit1->text().toStdU16String());
  // Deactivation keeps the default bindings it made; a new start must bind the new port.
  IdHTTPServer1->Bindings()->Clear();
  IdHTTPServer1->SetDefaultPort(LPort);
  FStartPort = LPort;
  IdHTTPServer1->SetActive(true);
  Button1->setText(QStringLiteral("Стоп"));
}

void TForm1::FormClose(QObject* /*Sender*/, TCloseAction& /*Action*/) {
  IdHTTPServer1->SetActive(false);
}

void TForm1::IdHTTPServer1CommandGet(TIdContext* /*AContext*/, TIdHTTPRequestInfo* /*ARequestInfo*/,
                                     TIdHTTPResponseInfo* AResponseInfo) {
  PostLogLine();
  AnswerWithMessage(FMessage, AResponseInfo);
}

void TForm1::PostLogLine() {
  QMetaObject::invokeMethod(
      this, [this] { AppendLogLine(); }, Qt::QueuedConnection);
}

void TForm1::closeEvent(QCloseEvent* AEvent) {
  TCloseAction LAction = caFree;
  if (!Guarded([&] { FormClose(this, LAction); }) || LAction == caNone) {
    AEvent->ignore();
    return;
  }
  FClosed = true;
  AEvent->accept();
}

void TForm1::ShowError(const QString& AMessage, const QString& AInformative) {
  QMessageBox LBox(QMessageBox::Critical, windowTitle(), AMessage, QMessageBox::Ok, this);
  if (!AInformative.isEmpty()) LBox.setInformativeText(AInformative);
  LBox.exec();
}

QString TForm1::InformativeText(const Exception& AFailure) const {
  // A bind refused for the port's rights says so itself; any other names the port in use.
  if (dynamic_cast<const EIdCouldNotBindSocket*>(&AFailure) == nullptr ||
      AFailure.Message() == RSCouldNotBindPermission || FStartPort == 0) {
    return QString();
  }
  return QString::fromStdString(PortHolderLine(FStartPort));
}

void TForm1::AppendLogLine() {
  if (FClosed) return;
  Memo1->appendPlainText(ToQString(Id_LanvexLogLine));
}

}  // namespace lanvex
