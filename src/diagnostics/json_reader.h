// The JSON reader lives with the platform layer so the host layer can read commands too.
#pragma once

#include "platform/json_reader.h"
