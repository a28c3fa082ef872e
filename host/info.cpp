#include "export.h"
#include "tarnvik/mk.h"

MK_EXPORT int mk_version() { return 2; }

MK_EXPORT const char* mk_timing_names() {
  return "AUG,SC,SC_GEMM,MODS,ATOM_INIT,A_ADALN,A_QKV,A_ATTN,A_O,A_GLU,A_W2,AGG,T_ADALN,T_QKVG,T_ATTN,T_O,T_GLU,T_W2,"
         "T_OUT,DEC_GLUE,POS,QKN,";
}
