// What the host needs from the device program: its kernels and the constant parameter block,
// as the addresses the CUDA runtime takes. Plain C++, so host sources need no device headers.
#pragma once

namespace mk {

struct DeviceProgram {
  const void* configure;  // mk_configure(KP, const int*, char*, size_t, size_t, size_t, size_t, int)
  const void* kernel;     // mk_kernel()
  const void* kp_symbol;  // c_kp
};

DeviceProgram device_program();

}  // namespace mk
