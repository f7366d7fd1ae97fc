#include "base/IdException.h"

#include "base/IdExceptionCore.h"
