// Every code the system returns, with its name and text: one table (QXErrorCodes.def).
#pragma once

enum QXErrorCode : long {
#define QX_ERRDEF(name, value, text) name = value,
#include "QXErrorCodes.def"
#undef QX_ERRDEF
};
