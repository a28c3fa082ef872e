// The inputs whose values index other buffers, and which values the kernels can take. mk_setup
// checks them on the host before uploading; mk_configure checks them again on the device (where
// MkSample's tables live) before any stage reads them, and leaves its verdict in the workspace.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kp.h"

namespace mk {

struct IndexTable {
  int32_t input;  // upload index
  const int32_t* values;
  int64_t count;
  int32_t lo, hi;  // valid values; lo = INT32_MIN where a negative value means "none"
  bool ascending;  // no value below the one before it (the row starts of a compressed table)
};

constexpr int kIndexTables = 6;
constexpr int32_t kNoneBelow = INT32_MIN;

// The tables and the plan's sizes that bound their values.
struct IndexSources {
  const int32_t *window_atoms, *atom_slot, *slot_atom, *chiral_quads, *chiral_start, *chiral_entries;
  int32_t tokens, atom_blocks, atom_window, quads, entries, flags;
};

// The tables the kernels read under these flags, in input order; returns how many.
constexpr int index_tables(const IndexSources& s, IndexTable (&t)[kIndexTables]) {
  const int64_t slots = 24 * int64_t(s.tokens), atoms = 32 * int64_t(s.atom_blocks);
  const int32_t last_slot = int32_t(slots - 1), last_atom = int32_t(atoms - 1);
  int n = 0;
  t[n++] = {31, s.window_atoms, int64_t(s.atom_blocks) * s.atom_window, kNoneBelow, last_atom, false};
  t[n++] = {32, s.atom_slot, atoms, kNoneBelow, last_slot, false};
  t[n++] = {33, s.slot_atom, slots, kNoneBelow, last_atom, false};
  if (s.flags & FLAG_CHIRAL) {
    t[n++] = {69, s.chiral_quads, 4 * int64_t(s.quads), 0, last_slot, false};
    t[n++] = {71, s.chiral_start, slots + 1, 0, s.entries, true};
    t[n++] = {72, s.chiral_entries, s.entries, 0, 4 * s.quads - 1, false};
  }
  return n;
}

// Whether value v, following `before` in its table, may be read.
constexpr bool index_valid(const IndexTable& t, int32_t v, int32_t before) {
  return t.lo <= v && v <= t.hi && !(t.ascending && v < before);
}

// mk_configure's verdict, in the workspace between the finished KP and the GEMM table: the
// first invalid value in input order, or all zero.
struct alignas(16) TableFault {
  int32_t input;  // 0: every value is valid
  int32_t position;
  int32_t value;
  int32_t reserved;
};
constexpr std::size_t kTableFaultOffset = 976;
// Four per-warp partial verdicts while mk_configure's first CTA looks for the first fault.
constexpr std::size_t kTableScanOffset = 992;
static_assert(sizeof(TableFault) == 16 && kTableFaultOffset >= sizeof(KP) &&
              kTableFaultOffset + sizeof(TableFault) <= kTableScanOffset);
static_assert(kTableScanOffset + 4 * sizeof(uint64_t) <= 1024, "below the GEMM table");

}  // namespace mk
