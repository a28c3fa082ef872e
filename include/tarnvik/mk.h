/* The C interface of libtarnvik_cuda_kernels.so. Functions return 0 for success and 1 for
 * failure unless stated otherwise; mk_error_message says why the last failed call failed.
 *
 * Threads and devices: every function may be called from any thread; calls on the one setup take
 * turns (a run keeps it until its kernel has finished, so mk_teardown or mk_setup during a run
 * waits for it). The setup lives on the device current at mk_setup; the other functions use that
 * device whatever the calling thread's current device. The kernel's parameter block is one per
 * device: the XLA handler MkSample is safe on one stream per device, but not on two streams of
 * one device, in concurrent branches of one captured command buffer, or at the same time as
 * mk_run on that device. */
#ifndef TARNVIK_MK_H
#define TARNVIK_MK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 74 inputs of a model, in upload order (mk_setup's arrays, MkSample's arguments 1-74):
 * MK_INPUT_<name> is the index of each. tarnvik/inputs.def lists them with element type, shape
 * in terms of the model's dimensions, the flag under which the kernels read them and meaning. */
enum mk_input {
#define MK_INPUT(index, name, dtype, shape, required, field, meaning) MK_INPUT_##name = index,
#include "inputs.def"
  MK_INPUTS = 74
};

/* Feature bits (element 4 of sampler_params for mk_setup, the "flags" attribute of MkSample). */
enum mk_flag {
#define MK_FLAG(name, value, meaning) MK_##name = value,
#include "inputs.def"
  MK_KNOWN_FLAGS = 0
#define MK_FLAG(name, value, meaning) | value
#include "inputs.def"
};

/* Plans the workspace, uploads the 74 weights (host pointers and byte sizes, upload order) and
 * allocates the workspace; replaces any earlier setup. The third argument is not read; the
 * feature flags come from element 4 of weight 73 (sampler_params, host memory), a float holding
 * a whole number made of known bits.
 *
 * Every input is checked before anything is allocated: the sizes imply the dimensions of
 * inputs.def, each must lie where its kernels hold it (single_dim a multiple of 128 up to 768,
 * 1 to 24 token blocks, w22_rows 3072 or 4608, w44_rows 512 or with MK_FLAG_GLU3 768, windows
 * of 128 or 192, pair_dim a positive multiple of 32), every input read under the flags must
 * hold at least its shape (pair_addend: none or exactly its shape), and every value of the
 * index tables (window_atoms, atom_slot, slot_atom, and under MK_FLAG_CHIRAL chiral_quads,
 * chiral_start, chiral_entries) must be one the kernels can read; the error names the input,
 * and for a table value its position. A failure, an out-of-memory one included, leaves no
 * setup behind: buffer sizes read 0 and mk_run refuses. */
int mk_setup(int samples, int tokens, int ignored, int atom_blocks, int steps, const void* const* host_weights,
             const size_t* weight_bytes);

/* Frees everything mk_setup allocated; harmless without a setup. */
void mk_teardown(void);

/* The workspace size a setup with these inputs would allocate (0 for inputs mk_setup rejects). */
size_t mk_workspace_bytes(int samples, int tokens, int atom_blocks, int steps, int flags, const size_t* weight_bytes);

/* ctas > 0 sets the CTA count of every launch of the setup and returns it; otherwise returns the
 * current count (or the occupancy-based count when none is set). A count above what the setup's
 * device holds co-resident (a cooperative launch needs every CTA at once), or one given without
 * a setup, is rejected: 0 is returned and the count stays. The environment variable MK_GRID,
 * read when a device's count is first measured, must likewise be a whole number from 1 to that
 * limit, or the setup fails. */
int mk_set_grid(int ctas);

/* Index 0-28 of the work buffer with this exact name, -1 if none. */
int mk_buf_id(const char* name);

/* Byte size of buffer id in the current setup, 0 for an id out of range or without a setup. */
size_t mk_buf_bytes(int id);

/* Copies the first n bytes of buffer id to host memory. */
int mk_read(int id, void* host_dst, size_t n);

/* One run: mode 0 samples nsteps steps from fresh noise; mode 1 evaluates the denoiser once on
 * xn_host at noise level sigma; other modes evaluate it on zero positions. stage_limit n >= 1
 * stops the kernel after its n-th grid barrier. elapsed_ms (required) receives the GPU time.
 * Arguments are checked before anything is launched. */
int mk_run(int mode, int nsteps, int stage_limit, uint64_t seed, const float* xn_host, float* elapsed_ms,
           float sigma);

/* The names of the stage kinds, in order, each followed by a comma. */
const char* mk_timing_names(void);

/* The interface version: 2. */
int mk_version(void);

/* One bf16 GEMM C = A B^T through tile code `tile` (64, 128, 256, 296, 396; any other runs 64):
 * a is M x K, b is N x K (both row-major bf16 bit patterns), c receives M x N float32. K is a
 * multiple of 32; M and N are below 2^31 - 128 and their tiles number fewer than 2^31. Needs no
 * setup; fails with "out of memory" when the device cannot hold the padded operands. */
int mk_gemm_test(const uint16_t* a, const uint16_t* b, float* c, int M, int N, int K, int tile);

/* What the last failed call of this thread rejected and why ("" before any failure). */
const char* mk_error_message(void);

/* The XLA handler MkSample (exported; bound by the host application under a target name of its
 * choice) runs a whole sampling run on XLA's stream: argument 0 is the 20-byte run record
 * (tokens, atom blocks, use-counts flag, seed low, seed high), arguments 1-74 the inputs in upload
 * order (any element type: only byte sizes are read); result 0 receives the positions and must be
 * float32 holding exactly samples x tokens x 24 x 3 values, with dimension 1 the planned token
 * count; result 1 is the workspace, at least mk_workspace_bytes(...) bytes. Attributes "samples",
 * "nsteps" and "flags" (int32). The feature bits are the "flags" attribute, which must hold known
 * bits only; element 4 of sampler_params is not read. Sizes and flags are checked as mk_setup
 * checks them and fail the call with an invalid-argument error naming the input.
 *
 * The index tables live on the device, so they are checked by the configuration kernel before
 * any stage reads them. A bad value refuses the run: no stage runs, every position of result 0 is
 * NaN, and workspace bytes 976-987 (result 1) hold three int32 values: the input's index, the
 * position and the value. The emulated (host-platform) binding waits for its launches, so its
 * call fails with an invalid-argument error naming them. The CUDA binding never waits for the
 * device: the call succeeds, and a caller that may pass unchecked tables looks for NaN
 * positions or a nonzero int32 at workspace byte 976. */

#ifdef __cplusplus
}
#endif

#endif
