#pragma once

// Internal: the x264 parameters H264Encoder opens with, apart so that tests can check what the
// library made of them and the benchmark can run x264 directly with exactly the same ones.

#include <cstdint>

extern "C" {
#include <x264.h>
}

// Fills `param` for a `width` x `height` encoder: the "ultrafast" preset with the "zerolatency"
// tune, then one thread, baseline profile at level 5.1, Annex B with parameter sets before every
// IDR picture. False when the preset cannot be applied or the size is out of range. On success
// the caller releases what x264 may have allocated with x264_param_cleanup.
bool MakeH264EncoderParams(uint32_t width, uint32_t height, x264_param_t* param);
