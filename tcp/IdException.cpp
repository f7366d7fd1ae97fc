#include "tcp/IdException.h"

#include "tcp/IdExceptionCore.h"
