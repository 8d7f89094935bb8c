#pragma once

// Everything a client of late-bound objects needs.
#include "automation/classregistry.h"
#include "automation/dispatch.h"
#include "automation/errors.h"
#include "automation/hresult.h"
#include "automation/latebound.h"
#include "automation/remote.h"
#include "automation/rpc.h"
#include "automation/variant.h"
