// The services behind the commands. They print what the user sees and end failed commands themselves
// through the exit printers.
#pragma once

#include "internal/application/api_service.h"
#include "internal/application/rag_service.h"
#include "internal/application/system_service.h"
#include "internal/application/trovella_service.h"
#include "internal/application/ui_service.h"
