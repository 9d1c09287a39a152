// The resilience component: how the attempt loop recovers from failed upstream calls. Failure
// classification, model limits, the stream peek, the settings and policy resolution, the
// recovery decision and engine, and the output-limit guard with its body edits.
#pragma once

#include "resilience/admin.h"
#include "resilience/failure.h"
#include "resilience/guard.h"
#include "resilience/limits.h"
#include "resilience/peek.h"
#include "resilience/recovery.h"
#include "resilience/settings.h"
