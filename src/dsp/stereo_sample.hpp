// One stereo frame, as the per-sample stereo kernels take and return it.
#pragma once

namespace kv::dsp {

struct StereoSample {
    float left = 0.0f;
    float right = 0.0f;
};

}  // namespace kv::dsp
