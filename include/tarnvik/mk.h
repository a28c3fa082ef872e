/* The C interface of libtarnvik_cuda_kernels.so. */
#ifndef TARNVIK_MK_H
#define TARNVIK_MK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version: 2. */
int mk_version(void);

/* The names of the stage kinds, in order, each followed by a comma. */
const char* mk_timing_names(void);

#ifdef __cplusplus
}
#endif

#endif
