// The offline upscaler, as the engine calls it: the install check and tables, PNG sizes,
// preflight and tiles, running the offline engine, and the GPU probe. Every expected failure is
// a LocalUpscaleError carrying a sentence for the user.
#pragma once

#include "upscaler/error.h"
#include "upscaler/install.h"
#include "upscaler/gpu_probe.h"
#include "upscaler/run.h"
#include "upscaler/sizes.h"
