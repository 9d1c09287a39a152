// The resilience component: failure classification, model limits and the stream peek that the
// attempt loop builds its recovery on.
#pragma once

#include "resilience/failure.h"
#include "resilience/limits.h"
#include "resilience/peek.h"
