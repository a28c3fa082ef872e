#include "simt.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fiber_sanitizer.h"

namespace bctx = boost::context::detail;

namespace emu {

// ---- settings and registry -------------------------------------------------------------------------

static int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

const Settings& settings() {
  static const Settings s = [] {
    Settings r{};
    r.worker_threads = std::max(1, env_int("MK_EMU_THREADS", 2));
    r.check = env_int("MK_EMU_CHECK", 0) != 0;
    const bool sanitized = kSanitizedFibers || kRaceChecked;
    r.stack = std::size_t(std::max(64, env_int("MK_EMU_STACK_KB", sanitized ? 1024 : 256))) << 10;
    return r;
  }();
  return s;
}

static std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
static std::unordered_map<const void*, Kernel>& registry() {
  static std::unordered_map<const void*, Kernel> r;
  return r;
}
void register_kernel(const void* fn, Kernel k) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry()[fn] = k;
}
const Kernel* find_kernel(const void* fn) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(fn);
  return it == registry().end() ? nullptr : &it->second;
}

// ---- state ---------------------------------------------------------------------------------------

enum class Wait : uint8_t { none, cta_barrier, warp_op, spin, exited, trapped };
enum class WarpOp : uint8_t { none, sync, shfl, mma, ldmatrix };

static const char* op_name(WarpOp op) {
  switch (op) {
    case WarpOp::none: return "none";
    case WarpOp::sync: return "__syncwarp";
    case WarpOp::shfl: return "shfl.sync";
    case WarpOp::mma: return "mma.sync";
    case WarpOp::ldmatrix: return "ldmatrix";
  }
  return "?";
}

struct AsyncCopy {
  unsigned char* dst;
  const unsigned char* src;
  int bytes;              // cp-size
  int src_bytes;          // src-size; the rest is zero-filled
  uint64_t group;         // kOpen until committed
  const void* issued_at;  // the device instruction that issued it
  unsigned char data[16]; // the source as read at issue
};
constexpr uint64_t kOpen = ~uint64_t(0);

// A fiber's stack and, under ThreadSanitizer, its race-checking context. Both are kept for later
// launches: a context costs about a millisecond to create.
struct FiberSlot {
  void* stack = nullptr;
  void* race = nullptr;
};

struct Worker;

struct ThreadState : Thread {
  bctx::fcontext_t ctx = nullptr;
  FiberSlot slot;
  Wait wait = Wait::none;
  uint64_t spin_epoch = 0;           // grid atomics epoch seen by the last spin load
  std::vector<AsyncCopy> copies;     // outstanding, oldest first
  uint64_t committed = 0;            // groups committed so far
  void* fake_stack = nullptr;        // sanitizer bookkeeping
};

struct WarpState {
  int arrived = 0;
  int at_barrier = 0;  // lanes waiting at __syncthreads
  int exited = 0;
  WarpOp op = WarpOp::none;
  uint32_t mask = 0;
  int shfl_c = 0;
  isa::Shfl shfl_mode = isa::Shfl::idx;
  int nmat = 0;
  bool trans = false;
  uint32_t epoch = 1;  // warp-barrier generation, for race detection
  uint32_t done = 0;   // collectives completed; picks the happens-before object of the next
  // Happens-before objects of the warp's barriers, alternating: collective g + 2 cannot begin
  // before every lane has passed collective g + 1, and so has acquired g.
  char hb[2] = {};
  // inputs, one slot per lane
  isa::MmaLane mma_in[isa::kWarp];
  uint32_t shfl_v[isa::kWarp];
  int shfl_b[isa::kWarp];
  const unsigned char* rows[isa::kWarp];
  // outputs
  float mma_out[isa::kWarp][4];
  uint32_t out[isa::kWarp][4];
};

// Race-detection record of one access: CTA barrier epoch, warp barrier epoch of the thread's
// warp, thread id + 1 (0: no access). Blocks of up to kMaxBlock threads are told apart.
constexpr unsigned kMaxBlock = 1024;
struct Access {
  uint32_t e = 0;
  uint32_t w = 0;
  uint16_t who = 0;
  bool operator==(const Access&) const = default;
};
static_assert(kMaxBlock < 0xFFFFu, "thread id + 1 must fit the record");
// Per byte: the last write, and the reads since that a later write may race with, summarised
// exactly in two records (see track).
struct Shadow {
  Access write;
  Access read[2];
  bool operator==(const Shadow&) const = default;
};

struct Cta {
  Grid* grid = nullptr;
  unsigned id = 0;
  unsigned char* smem = nullptr;
  std::size_t smem_size = 0;
  std::vector<ThreadState> threads;
  std::vector<WarpState> warps;
  int at_barrier = 0;
  int exited = 0;
  uint32_t epoch = 1;                   // CTA barrier generation
  char hb[2] = {};                      // happens-before objects of CTA barriers, by generation parity
  std::vector<uint16_t> pending;        // per smem byte: tid + 1 of an outstanding cp.async
  std::vector<Shadow> shadow;           // checking mode only
};

struct Grid {
  const Launch* launch = nullptr;
  char launched = 0, completed = 0;     // happens-before objects: host -> device code -> host
  alignas(64) uint32_t arrival = 0;     // the cooperative launch's arrival word
  std::atomic<uint64_t> atomics{0};     // bumped by every grid-scope atomic write
  std::atomic<bool> trapped{false};
  std::atomic<unsigned> next_cta{0};
  std::mutex idle_mutex;
  std::condition_variable idle_cv;
  std::atomic<int> idle{0};
  std::atomic<int> active{0};
  std::vector<uint64_t> idle_seen;      // per worker: the atomics epoch it sleeps on, or kAwake
};
constexpr uint64_t kAwake = ~uint64_t(0);

struct Worker {
  Grid* grid = nullptr;
  void* race_self = nullptr;            // this OS thread's own race-checking context
  bool wake_idle = false;               // a fiber wrote a grid-scope atomic: wake sleeping workers
  bctx::fcontext_t sched = nullptr;
  const void* sched_stack_bottom = nullptr;
  std::size_t sched_stack_size = 0;
};

// Read on every device operation. The library is position independent, where the default model
// reaches thread-locals through a call to __tls_get_addr; two pointers fit the static TLS space
// glibc keeps for libraries loaded later (dlopen from Python).
static thread_local ThreadState* tls_self __attribute__((tls_model("initial-exec"))) = nullptr;
static thread_local Worker* tls_worker __attribute__((tls_model("initial-exec"))) = nullptr;

Thread& self() {
  if (!tls_self) {
    std::fprintf(stderr, "tarnvik emulator: device operation called outside a kernel\n");
    std::abort();
  }
  return *tls_self;
}
static ThreadState& me() { return static_cast<ThreadState&>(self()); }

static void print_where(FILE* f) {
  if (!tls_self) return;
  const ThreadState& t = *tls_self;
  std::fprintf(f, "tarnvik emulator: kernel %s, CTA %u, thread %d (warp %d, lane %d): ",
               t.grid->launch->kernel->name, t.cta->id, t.tid, t.warp, t.lane);
}

// The function and file:line of a return address (with debug information), inlined callers
// included, so a report points at the stage function and not only at the emulator.
static std::string symbolise(const void* pc) {
  Dl_info info{};
  std::string where;
  if (dladdr(pc, &info) && info.dli_fname) {
    // Return addresses point past the call; step back into it.
    const uintptr_t at = reinterpret_cast<uintptr_t>(pc) - 1;
    const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "addr2line -i -f -C -e '%s' %#zx 2>/dev/null", info.dli_fname,
                  size_t(at - base));
    // With -i, inlined callers follow as further (function, line) pairs.
    if (FILE* p = popen(cmd, "r")) {
      char fn[512] = {}, line[512] = {};
      while (std::fgets(fn, sizeof fn, p) && std::fgets(line, sizeof line, p)) {
        fn[std::strcspn(fn, "\n")] = 0;
        line[std::strcspn(line, "\n")] = 0;
        if (std::strcmp(fn, "??") == 0) continue;
        where += (where.empty() ? "" : "\n     inlined into ") + std::string(fn) + " at " + line;
      }
      pclose(p);
    }
  }
  if (where.empty()) {
    void* frame = const_cast<void*>(pc);
    char** sym = backtrace_symbols(&frame, 1);
    where = sym ? sym[0] : "?";
    std::free(sym);
  }
  return where;
}

// Names the functions on the failing fiber's stack.
static void print_backtrace() {
  void* frames[48];
  const int n = backtrace(frames, 48);
  for (int i = 1; i < n; ++i) {
    const std::string where = symbolise(frames[i]);
    std::fprintf(stderr, "  #%d %s\n", i - 1, where.c_str());
    if (where.rfind("make_fcontext", 0) == 0 || where.find("fiber_main") != std::string::npos) break;
  }
  std::fflush(stderr);
}

void fail(const char* fmt, ...) {
  std::fflush(stdout);
  if (tls_self) print_where(stderr);
  else std::fprintf(stderr, "tarnvik emulator: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "\n");
  print_backtrace();
  std::abort();
}

unsigned char* smem_base() { return me().cta->smem; }
std::size_t smem_size() { return me().cta->smem_size; }
unsigned block_dim() { return me().grid->launch->block; }
unsigned grid_dim() { return me().grid->launch->grid; }
unsigned cta_id() { return me().cta->id; }

// ---- fibers ---------------------------------------------------------------------------------------------

static std::mutex slot_mutex;
static std::vector<FiberSlot> slot_pool;
static const std::size_t kGuard = 64 << 10;

static FiberSlot take_slot() {
  {
    std::lock_guard<std::mutex> lock(slot_mutex);
    if (!slot_pool.empty()) {
      const FiberSlot s = slot_pool.back();
      slot_pool.pop_back();
      return s;
    }
  }
  const std::size_t size = settings().stack;
  void* p = mmap(nullptr, size + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) fail("cannot map a fiber stack of %zu bytes", size);
  mprotect(p, kGuard, PROT_NONE);  // overflow faults instead of corrupting a neighbour
  return FiberSlot{static_cast<char*>(p) + kGuard, race_fiber_create()};
}

// A slot whose fiber ran its kernel to the end goes back to the pool. One abandoned mid-kernel
// (a trap) still holds that kernel's frames: AddressSanitizer's poison on the stack is cleared,
// while ThreadSanitizer's context keeps its frames, so the context and the stack are dropped.
static void give_slot(FiberSlot s, bool finished) {
  if (kRaceChecked && !finished) {
    race_fiber_destroy(s.race);
    munmap(static_cast<char*>(s.stack) - kGuard, settings().stack + kGuard);
    return;
  }
  fiber_unpoison(s.stack, settings().stack);
  std::lock_guard<std::mutex> lock(slot_mutex);
  slot_pool.push_back(s);
}

// ---- switching ------------------------------------------------------------------------------------------

// Fiber side: hand control back to the scheduler of this OS thread.
static void yield(Wait why) {
  ThreadState& t = me();
  t.wait = why;
  Worker* w = tls_worker;
  fiber_switch_begin(&t.fake_stack, w->sched_stack_bottom, w->sched_stack_size);
  race_fiber_switch(w->race_self);
  bctx::transfer_t r = bctx::jump_fcontext(w->sched, nullptr);
  tls_worker->sched = r.fctx;
  fiber_switch_end(t.fake_stack, nullptr, nullptr);
}

static void on_exit(ThreadState& t);

static void fiber_main(bctx::transfer_t from) {
  ThreadState& t = *static_cast<ThreadState*>(from.data);
  tls_worker->sched = from.fctx;
  fiber_switch_end(nullptr, &tls_worker->sched_stack_bottom, &tls_worker->sched_stack_size);
  hb_acquire(&t.grid->launched);  // what the host wrote before the launch
  const Launch& l = *t.grid->launch;
  l.kernel->call(l.fn, l.args);
  on_exit(t);
  hb_release(&t.grid->completed);  // what this thread wrote, for the host after the launch
  t.wait = Wait::exited;
  Worker* w = tls_worker;
  fiber_switch_begin(nullptr, w->sched_stack_bottom, w->sched_stack_size);  // this fiber is done
  race_fiber_switch(w->race_self);
  bctx::jump_fcontext(w->sched, nullptr);
  __builtin_unreachable();
}

// Scheduler side: run fiber t until it waits or exits.
static void resume(Worker& w, ThreadState& t) {
  tls_self = &t;
  void* fake = nullptr;
  fiber_switch_begin(&fake, t.slot.stack, settings().stack);
  race_fiber_switch(t.slot.race);
  bctx::transfer_t r = bctx::jump_fcontext(t.ctx, &t);
  fiber_switch_end(fake, nullptr, nullptr);
  (void)w;
  t.ctx = r.fctx;
  tls_self = nullptr;
}

// ---- CTA life ---------------------------------------------------------------------------------------------

// CTAs are made and freed by the scheduler, unseen by ThreadSanitizer: their memory is the
// emulator's, and a fresh allocation starts with no recorded accesses.
static std::unique_ptr<Cta> make_cta(Grid& g, unsigned id) {
  RaceQuiet quiet;
  const Launch& l = *g.launch;
  auto c = std::make_unique<Cta>();
  c->grid = &g;
  c->id = id;
  c->smem_size = l.smem;
  if (l.smem) {
    // An exact-size block, so a sanitizer sees any access past the launch's dynamic size.
    void* p = nullptr;
    if (posix_memalign(&p, 128, l.smem)) fail("cannot allocate %zu bytes of shared memory", l.smem);
    c->smem = static_cast<unsigned char*>(p);
    std::memset(c->smem, 0xA5, l.smem);  // shared memory starts with no meaningful contents
    c->pending.assign(l.smem, 0);
    if (settings().check) c->shadow.assign(l.smem, Shadow{});
  }
  c->threads.resize(l.block);
  c->warps.resize(l.block / isa::kWarp);
  for (unsigned i = 0; i < l.block; ++i) {
    ThreadState& t = c->threads[i];
    t.grid = &g;
    t.cta = c.get();
    t.tid = int(i);
    t.warp = int(i / isa::kWarp);
    t.lane = int(i % isa::kWarp);
    t.slot = take_slot();
    t.ctx = bctx::make_fcontext(static_cast<char*>(t.slot.stack) + settings().stack, settings().stack, fiber_main);
    if (kRaceChecked) {
      char name[48];
      std::snprintf(name, sizeof name, "CTA %u thread %u", id, i);
      race_fiber_name(t.slot.race, name);
    }
  }
  return c;
}

// Under ThreadSanitizer a fiber's context carries what its thread has acquired: reused by another
// CTA of the same launch it would order the two CTAs, which a GPU does not. Its slot is parked
// until the launch ends.
static void free_cta(std::unique_ptr<Cta> c, std::vector<FiberSlot>& parked) {
  RaceQuiet quiet;
  for (ThreadState& t : c->threads) {
    const bool finished = t.wait == Wait::exited;
    if (kRaceChecked && finished) parked.push_back(t.slot);
    else give_slot(t.slot, finished);
  }
  std::free(c->smem);
  c.reset();
}

static const char* wait_name(const ThreadState& t) {
  switch (t.wait) {
    case Wait::none: return "running";
    case Wait::cta_barrier: return "__syncthreads";
    case Wait::warp_op: return op_name(t.cta->warps[t.warp].op);
    case Wait::spin: return "spin on a grid-scope load";
    case Wait::exited: return "exited";
    case Wait::trapped: return "trapped";
  }
  return "?";
}

[[noreturn]] static void report_deadlock(const std::vector<Cta*>& live, const char* what) {
  std::fprintf(stderr, "tarnvik emulator: kernel %s: deadlock: %s\n", live.front()->grid->launch->kernel->name, what);
  for (Cta* c : live)
    for (const WarpState& ws : c->warps) {
      const int w = int(&ws - c->warps.data());
      std::string line;
      for (int l = 0; l < isa::kWarp; ++l) {
        const ThreadState& t = c->threads[w * isa::kWarp + l];
        if (l == 0 || t.wait != c->threads[w * isa::kWarp + l - 1].wait) {
          line += (l ? "; lanes " : "lanes ") + std::to_string(l) + "+: " + wait_name(t);
        }
      }
      std::fprintf(stderr, "  CTA %u warp %d: %s\n", c->id, w, line.c_str());
    }
  std::abort();
}

// ---- race detection (checking mode) -------------------------------------------------------------------------

// Whether an earlier access is ordered before thread t's access now: the same thread, a CTA
// barrier since, or a warp barrier since in the same warp.
static bool ordered(const Cta& c, const Access& prev, const ThreadState& t) {
  if (!prev.who || prev.who == t.tid + 1 || prev.e < c.epoch) return true;
  return (prev.who - 1) / isa::kWarp == t.warp && prev.w != c.warps[t.warp].epoch;
}

static Access now(const Cta& c, const ThreadState& t) {
  return Access{c.epoch, c.warps[t.warp].epoch, uint16_t(t.tid + 1)};
}

static int warp_of(const Access& a) { return (a.who - 1) / isa::kWarp; }

[[noreturn]] static void race(const Cta& c, std::size_t off, const Access& prev, bool prev_write, bool write) {
  fail("shared-memory data race at byte %zu: %s here, %s by thread %d with no barrier between them "
       "(%zu bytes of dynamic shared memory)",
       off, write ? "write" : "read", prev_write ? "written" : "read", prev.who - 1, c.smem_size);
}

// The reads since the last write are summarised exactly in two records. A read drops the
// earlier ones ordered before it: whatever orders a later write after this read orders it after
// them too. What remains was read in the current CTA epoch, and in this warp's current warp
// epoch where it shares the warp. Two of those from different warps race with every write of the
// epoch (each write's warp differs from one of them); within one warp, two different threads
// race with every write of the warp epoch (one of them is another thread). So keep two from
// different warps if there are any, else two threads.
static void track_byte(Cta& c, const ThreadState& t, std::size_t i, bool write) {
  Shadow& s = c.shadow[i];
  if (!ordered(c, s.write, t)) race(c, i, s.write, true, write);
  if (write) {
    for (const Access& r : s.read)
      if (!ordered(c, r, t)) race(c, i, r, false, true);
    s.write = now(c, t);
    s.read[0] = s.read[1] = Access{};
    return;
  }
  Access live[3];
  int n = 0;
  for (const Access& r : s.read)
    if (!ordered(c, r, t)) live[n++] = r;
  live[n++] = now(c, t);
  if (n == 3 && warp_of(live[0]) == warp_of(live[1])) live[1] = live[2];
  s.read[0] = live[0];
  s.read[1] = n > 1 ? live[1] : Access{};
}

// Bytes with equal records get equal verdicts and equal new records, so a run of them (usually
// the whole access) is checked once at its first byte, which is also where a race would be
// reported byte by byte.
static void track(Cta& c, const ThreadState& t, std::size_t off, std::size_t bytes, bool write) {
  for (std::size_t i = off, end; i < off + bytes; i = end) {
    end = i + 1;
    while (end < off + bytes && c.shadow[end] == c.shadow[i]) ++end;
    track_byte(c, t, i, write);
    std::fill(c.shadow.begin() + std::ptrdiff_t(i + 1), c.shadow.begin() + std::ptrdiff_t(end), c.shadow[i]);
  }
}

static std::size_t smem_offset(const Cta& c, const void* p, std::size_t bytes, const char* what) {
  const auto* b = static_cast<const unsigned char*>(p);
  if (!c.smem || b < c.smem || b + bytes > c.smem + c.smem_size || b + bytes < b)
    fail("%s of %zu bytes at %p is outside the launch's %zu bytes of dynamic shared memory", what, bytes, p,
         c.smem_size);
  return std::size_t(b - c.smem);
}

static void check_pending(const Cta& c, const ThreadState& t, std::size_t off, std::size_t bytes,
                          const char* what) {
  // Almost always nothing is outstanding: one branch-free pass, then the byte that offends.
  uint16_t any = 0;
  for (std::size_t i = off; i < off + bytes; ++i) any |= c.pending[i];
  if (!any) return;
  for (std::size_t i = off; i < off + bytes; ++i)
    if (c.pending[i]) {
      const int owner = c.pending[i] - 1;
      if (owner == t.tid)
        fail("%s reads shared byte %zu before the cp.async group that fills it was waited for", what, i);
      fail("%s touches shared byte %zu while thread %d's cp.async into it is outstanding", what, i, owner);
    }
}

void smem_access(const void* p, std::size_t bytes, std::size_t align, bool write, const char* what) {
  ThreadState& t = me();
  Cta& c = *t.cta;
  const std::size_t off = smem_offset(c, p, bytes, what);
  if (reinterpret_cast<uintptr_t>(p) % align) fail("misaligned %s: %zu bytes at shared offset %zu", what, bytes, off);
  check_pending(c, t, off, bytes, what);
  if (!c.shadow.empty()) track(c, t, off, bytes, write);
}

void check_global_alignment(const void* p, std::size_t align, const char* what) {
  if (reinterpret_cast<uintptr_t>(p) % align) fail("misaligned %s of %zu bytes at %p", what, align, p);
}

// ---- CTA barrier -----------------------------------------------------------------------------------------------

void sync_cta() {
  ThreadState& t = me();
  Cta& c = *t.cta;
  WarpState& ws = c.warps[t.warp];
  if (ws.arrived)
    fail("__syncthreads while %d lanes of this warp wait at %s: the warp has diverged", ws.arrived, op_name(ws.op));
  if (c.exited)
    fail("__syncthreads not reached by every thread of the CTA: %d threads have exited", c.exited);
  // Every thread's accesses before the barrier happen before every thread's after it.
  const char* hb = &c.hb[c.epoch & 1];
  hb_release(hb);
  ++ws.at_barrier;
  if (++c.at_barrier < int(c.threads.size())) {
    yield(Wait::cta_barrier);
    hb_acquire(hb);
    return;
  }
  c.at_barrier = 0;
  ++c.epoch;
  for (WarpState& w : c.warps) w.at_barrier = 0;
  for (ThreadState& o : c.threads)
    if (o.wait == Wait::cta_barrier) o.wait = Wait::none;
  hb_acquire(hb);
}

// ---- warp collectives ---------------------------------------------------------------------------------------------

// A lane joins a warp collective. Returns true for the first lane to arrive, which sets the
// qualifiers that the other lanes must then agree with.
static bool join(ThreadState& t, WarpOp op, uint32_t mask) {
  WarpState& ws = t.cta->warps[t.warp];
  if (ws.at_barrier)
    fail("%s while %d lanes of this warp wait at __syncthreads: the warp has diverged", op_name(op), ws.at_barrier);
  if (ws.exited) fail("%s entered by fewer than 32 lanes: %d lanes have exited", op_name(op), ws.exited);
  if (mask != 0xFFFFFFFFu)
    fail("%s with member mask %#x: the library's warp collectives take all 32 lanes", op_name(op), mask);
  if (ws.arrived == 0) {
    ws.op = op;
    return true;
  }
  if (ws.op != op)
    fail("%s while %d lanes of this warp wait at %s: the warp has diverged", op_name(op), ws.arrived, op_name(ws.op));
  return false;
}

// After depositing its operands the lane arrives; the last lane computes every lane's result.
// Each lane reads its own result after this returns. Of the collectives only the warp barrier
// orders memory: every lane's accesses before a __syncwarp happen before every lane's after it.
// shfl.sync, mma.sync and ldmatrix make the lanes wait for each other and order nothing.
template <class Compute>
static void arrive(ThreadState& t, Compute&& compute) {
  Cta& c = *t.cta;
  WarpState& ws = c.warps[t.warp];
  const char* hb = ws.op == WarpOp::sync ? &ws.hb[ws.done & 1] : nullptr;
  if (hb) hb_release(hb);
  if (++ws.arrived < isa::kWarp) {
    yield(Wait::warp_op);
    if (hb) hb_acquire(hb);
    return;
  }
  ws.arrived = 0;
  ++ws.done;
  {
    RaceQuiet quiet;
    compute(ws);
  }
  ThreadState* lanes = &c.threads[std::size_t(t.warp) * isa::kWarp];
  for (int l = 0; l < isa::kWarp; ++l)
    if (lanes[l].wait == Wait::warp_op) lanes[l].wait = Wait::none;
  if (hb) hb_acquire(hb);
}

void sync_warp(uint32_t mask) {
  ThreadState& t = me();
  join(t, WarpOp::sync, mask);
  arrive(t, [](WarpState& w) { ++w.epoch; });
}

uint32_t shfl(isa::Shfl mode, uint32_t mask, uint32_t v, int b, int c) {
  ThreadState& t = me();
  WarpState& ws = t.cta->warps[t.warp];
  if (join(t, WarpOp::shfl, mask)) {
    ws.shfl_mode = mode;
    ws.shfl_c = c;
  } else if (ws.shfl_mode != mode || ws.shfl_c != c) {
    fail("shfl.sync: lanes disagree on the mode or the clamp/segment operand");
  }
  ws.shfl_v[t.lane] = v;
  ws.shfl_b[t.lane] = b;
  arrive(t, [](WarpState& w) {
    for (int l = 0; l < isa::kWarp; ++l) {
      const int src = isa::shfl_source(w.shfl_mode, l, w.shfl_b[l], w.shfl_c);
      w.out[l][0] = src < 0 ? w.shfl_v[l] : w.shfl_v[src];
    }
  });
  return ws.out[t.lane][0];
}

void mma_bf16_m16n8k16(float (&d)[4], const uint32_t (&a)[4], const uint32_t (&b)[2], const float (&c)[4]) {
  ThreadState& t = me();
  WarpState& ws = t.cta->warps[t.warp];
  isa::MmaLane& in = ws.mma_in[t.lane];
  std::memcpy(in.a, a, sizeof in.a);
  std::memcpy(in.b, b, sizeof in.b);
  std::memcpy(in.c, c, sizeof in.c);
  join(t, WarpOp::mma, 0xFFFFFFFFu);
  arrive(t, [](WarpState& w) { isa::mma_m16n8k16(w.mma_in, w.mma_out); });
  std::memcpy(d, ws.mma_out[t.lane], sizeof d);
}

void ldmatrix(int nmat, bool trans, const void* row, uint32_t* out) {
  const void* pc = __builtin_return_address(0);
  ThreadState& t = me();
  Cta& c = *t.cta;
  WarpState& ws = c.warps[t.warp];
  if (join(t, WarpOp::ldmatrix, 0xFFFFFFFFu)) {
    ws.nmat = nmat;
    ws.trans = trans;
  } else if (ws.nmat != nmat || ws.trans != trans) {
    fail("ldmatrix: lanes disagree on the .num or .trans qualifier");
  }
  ws.rows[t.lane] = static_cast<const unsigned char*>(row);
  if (t.lane < 8 * nmat) {
    // Each lane's row address is checked and its 16 bytes accounted as this lane's read.
    const std::size_t off = smem_offset(c, row, 16, "ldmatrix row");
    if (off % 16) fail("ldmatrix row address at shared offset %zu is not 16-byte aligned", off);
    check_pending(c, t, off, 16, "ldmatrix");
    if (!c.shadow.empty()) track(c, t, off, 16, false);
    race_read(row, 16, pc);
  }
  arrive(t, [](WarpState& w) {
    const unsigned char* rows[isa::kWarp];
    for (int l = 0; l < isa::kWarp; ++l) rows[l] = w.rows[l % (8 * w.nmat)];
    isa::ldmatrix(w.nmat, w.trans, rows, w.out);
  });
  for (int j = 0; j < nmat; ++j) out[j] = ws.out[t.lane][j];
}

// ---- asynchronous copies -------------------------------------------------------------------------------------------

// The copy reads its source at issue; the hardware may read it at any time until the covering
// wait, so the source is read again when the copy lands and must not have changed.
void cp_async(void* dst, const void* src, int cp_size, int src_size, bool cache_global) {
  const void* pc = __builtin_return_address(0);
  ThreadState& t = me();
  Cta& c = *t.cta;
  if (cp_size != 4 && cp_size != 8 && cp_size != 16) fail("cp.async with cp-size %d", cp_size);
  if (cache_global && cp_size != 16) fail("cp.async.cg with cp-size %d (only 16 exists)", cp_size);
  if (src_size < 0 || src_size > cp_size) fail("cp.async with src-size %d above cp-size %d", src_size, cp_size);
  const std::size_t off = smem_offset(c, dst, std::size_t(cp_size), "cp.async destination");
  if (off % std::size_t(cp_size)) fail("misaligned cp.async destination: shared offset %zu, cp-size %d", off, cp_size);
  if (reinterpret_cast<uintptr_t>(src) % uintptr_t(cp_size))
    fail("misaligned cp.async source %p for cp-size %d", src, cp_size);
  for (std::size_t i = off; i < off + std::size_t(cp_size); ++i)
    if (c.pending[i])
      fail("cp.async into shared byte %zu, which thread %d's outstanding cp.async already targets", i,
           c.pending[i] - 1);
  if (!c.shadow.empty()) track(c, t, off, std::size_t(cp_size), true);
  {
    RaceQuiet quiet;
    AsyncCopy copy{static_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), cp_size, src_size,
                   kOpen, pc, {}};
    if (src_size) std::memcpy(copy.data, src, std::size_t(src_size));
    std::memset(copy.data + src_size, 0, std::size_t(cp_size - src_size));
    t.copies.push_back(copy);
    std::memset(dst, 0xFF, std::size_t(cp_size));  // poison: nothing has landed yet
    std::fill_n(&c.pending[off], cp_size, uint16_t(t.tid + 1));
  }
  race_read(src, std::size_t(src_size), pc);
}

void cp_async_commit() {
  ThreadState& t = me();
  ++t.committed;
  for (AsyncCopy& cp : t.copies)
    if (cp.group == kOpen) cp.group = t.committed;
}

// The copy's bytes arrive in shared memory, as the issuing thread's write at `pc` (its wait).
static void land(ThreadState& t, const AsyncCopy& cp, const void* pc) {
  Cta& c = *t.cta;
  const std::size_t off = std::size_t(cp.dst - c.smem);
  {
    RaceQuiet quiet;
    if (cp.src_bytes && std::memcmp(cp.src, cp.data, std::size_t(cp.src_bytes)) != 0) {
      const std::string issued = symbolise(cp.issued_at), waited = symbolise(pc);
      fail("the source of a cp.async changed before its covering wait: %d bytes at %p, for shared offset %zu\n"
           "  issued at %s\n  waited for at %s",
           cp.src_bytes, static_cast<const void*>(cp.src), off, issued.c_str(), waited.c_str());
    }
    std::memcpy(cp.dst, cp.data, std::size_t(cp.bytes));
    std::fill_n(&c.pending[off], cp.bytes, uint16_t(0));
  }
  race_read(cp.src, std::size_t(cp.src_bytes), pc);
  race_write(cp.dst, std::size_t(cp.bytes), pc);
  if (!c.shadow.empty()) track(c, t, off, std::size_t(cp.bytes), true);
}

// Lands every copy of the groups up to `covered`, as the wait at `pc`.
static void land_groups(ThreadState& t, uint64_t covered, const void* pc) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < t.copies.size(); ++i) {
    const AsyncCopy cp = t.copies[i];
    if (cp.group == kOpen || cp.group > covered) t.copies[kept++] = cp;
    else land(t, cp, pc);
  }
  RaceQuiet quiet;
  t.copies.resize(kept);
}

void cp_async_wait(int n) {
  const void* pc = __builtin_return_address(0);
  ThreadState& t = me();
  if (n < 0) fail("cp.async.wait_group %d", n);
  land_groups(t, t.committed > uint64_t(n) ? t.committed - uint64_t(n) : 0, pc);
}

void cp_async_wait_all() {
  const void* pc = __builtin_return_address(0);
  cp_async_commit();
  ThreadState& t = me();
  land_groups(t, t.committed, pc);
}

// ---- grid scope ----------------------------------------------------------------------------------------------------------

uint32_t* grid_arrival_word() {
  ThreadState& t = me();
  if (!t.grid->launch->cooperative)
    fail("grid barrier in a launch that is not cooperative (there is no arrival word; the GPU traps)");
  return &t.grid->arrival;
}

// The sleeping workers are woken by the scheduler once this fiber yields: a fiber takes no lock,
// which ThreadSanitizer would count as synchronisation between device threads.
static void bump_atomics(Grid& g) {
  g.atomics.fetch_add(1, std::memory_order_seq_cst);
  tls_worker->wake_idle = true;
}

static void wake_idle_workers(Grid& g) {
  if (g.idle.load(std::memory_order_seq_cst)) {
    std::lock_guard<std::mutex> lock(g.idle_mutex);
    g.idle_cv.notify_all();
  }
}

// Release before the add and acquire after the load: whoever reads the add has acquired
// everything its writer did before it.
uint32_t atom_add_release_gpu(uint32_t* p, uint32_t v) {
  check_global_alignment(p, 4, "atom.add.release.gpu");
  hb_release(p);
  const uint32_t old = std::atomic_ref<uint32_t>(*p).fetch_add(v, std::memory_order_release);
  bump_atomics(*me().grid);
  return old;
}

uint32_t ld_acquire_gpu(const uint32_t* p) {
  check_global_alignment(p, 4, "ld.acquire.gpu");
  ThreadState& t = me();
  t.spin_epoch = t.grid->atomics.load(std::memory_order_seq_cst);
  const uint32_t v = std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).load(std::memory_order_acquire);
  hb_acquire(p);
  yield(Wait::spin);
  return v;
}

void trap() {
  ThreadState& t = me();
  t.grid->trapped.store(true);
  bump_atomics(*t.grid);
  for (;;) yield(Wait::trapped);
}

// ---- exit ------------------------------------------------------------------------------------------------------------------

static void on_exit(ThreadState& t) {
  Cta& c = *t.cta;
  WarpState& ws = c.warps[t.warp];
  if (ws.arrived)
    fail("exited while %d lanes of this warp wait at %s: it is entered by fewer than 32 lanes", ws.arrived,
         op_name(ws.op));
  if (c.at_barrier)
    fail("exited while %d threads of the CTA wait at __syncthreads: the barrier is not reached by every thread",
         c.at_barrier);
  // Copies still in flight complete on their own; nobody can wait for them any more.
  for (const AsyncCopy& cp : t.copies) land(t, cp, cp.issued_at);
  {
    RaceQuiet quiet;
    t.copies.clear();
  }
  ++c.exited;
  ++ws.exited;
}

// ---- the scheduler ---------------------------------------------------------------------------------------------------------

static void run_worker(Grid& g, unsigned index, unsigned workers, std::vector<FiberSlot>& parked) {
  Worker w;
  w.grid = &g;
  w.race_self = race_fiber_current();
  tls_worker = &w;
  const Launch& l = *g.launch;
  std::vector<std::unique_ptr<Cta>> owned;
  std::vector<Cta*> live;

  // A cooperative grid is co-resident: this worker interleaves all its CTAs. Otherwise CTAs
  // are independent and run one after another.
  auto refill = [&] {
    if (l.cooperative) return;
    const unsigned id = g.next_cta.fetch_add(1);
    if (id < l.grid) {
      owned.push_back(make_cta(g, id));
      live.push_back(owned.back().get());
    }
  };
  if (l.cooperative) {
    for (unsigned id = index; id < l.grid; id += workers) {
      owned.push_back(make_cta(g, id));
      live.push_back(owned.back().get());
    }
  } else {
    refill();
  }

  while (!live.empty() && !g.trapped.load(std::memory_order_relaxed)) {
    bool progress = false, spinning = false;
    uint64_t seen = ~uint64_t(0);
    // Runs one lane's fiber until it waits; false once it trapped.
    auto step = [&](ThreadState& t) {
      if (t.wait != Wait::none && t.wait != Wait::spin) return true;
      const bool was_spinning = t.wait == Wait::spin;
      const uint64_t before = t.spin_epoch;
      resume(w, t);
      if (w.wake_idle) {
        w.wake_idle = false;
        wake_idle_workers(g);
      }
      if (t.wait == Wait::trapped) return false;
      if (t.wait != Wait::spin || !was_spinning || t.spin_epoch != before) {
        progress = true;
      } else {
        spinning = true;
        seen = std::min(seen, t.spin_epoch);
      }
      return true;
    };
    // Warp by warp: a warp whose collective completed in a pass (some lane runnable again) gets
    // further passes at once, so its 32 stacks stay in cache instead of every fiber of the worker
    // running in between. The pass limit keeps the other warps moving, as a GPU's scheduler does.
    constexpr int kWarpPasses = 64;
    bool trapped = false;
    for (Cta* c : live) {
      for (std::size_t w0 = 0; w0 < c->threads.size() && !trapped; w0 += isa::kWarp) {
        ThreadState* lanes = &c->threads[w0];
        for (int pass = 0; pass < kWarpPasses && !trapped; ++pass) {
          for (int lane = 0; lane < isa::kWarp && !trapped; ++lane) trapped = !step(lanes[lane]);
          if (!std::any_of(lanes, lanes + isa::kWarp, [](const ThreadState& t) { return t.wait == Wait::none; }))
            break;
        }
      }
      if (trapped) break;
    }
    if (g.trapped.load()) break;
    for (std::size_t i = 0; i < live.size();) {
      Cta* c = live[i];
      if (c->exited == int(c->threads.size())) {
        live.erase(live.begin() + std::ptrdiff_t(i));
        auto it = std::find_if(owned.begin(), owned.end(), [&](auto& p) { return p.get() == c; });
        free_cta(std::move(*it), parked);
        owned.erase(it);
        refill();
        progress = true;
      } else {
        ++i;
      }
    }
    if (progress || live.empty()) continue;
    if (!spinning) report_deadlock(live, "every thread waits at a barrier that can no longer complete");
    // Only spinners are left: they can move only when another worker writes a grid-scope atomic.
    // It is a deadlock when every worker still running sleeps on the current epoch.
    std::unique_lock<std::mutex> lock(g.idle_mutex);
    g.idle.fetch_add(1, std::memory_order_seq_cst);
    g.idle_seen[index] = seen;
    while (g.atomics.load(std::memory_order_seq_cst) == seen && !g.trapped.load()) {
      const uint64_t now = g.atomics.load(std::memory_order_seq_cst);
      const int stuck = int(std::count(g.idle_seen.begin(), g.idle_seen.end(), now));
      if (stuck == g.active.load()) report_deadlock(live, "threads spin on grid-scope loads that no thread will ever change");
      g.idle_cv.wait(lock);
    }
    g.idle_seen[index] = kAwake;
    g.idle.fetch_sub(1, std::memory_order_seq_cst);
  }
  {
    std::lock_guard<std::mutex> lock(g.idle_mutex);
    g.active.fetch_sub(1);
    g.idle_cv.notify_all();
  }
  for (auto& c : owned) free_cta(std::move(c), parked);
  tls_worker = nullptr;
}

bool run_grid(const Launch& launch) {
  if (launch.block == 0 || launch.block % isa::kWarp || launch.block > kMaxBlock)
    fail("kernel %s: the emulator runs whole warps of blocks up to %u threads; block of %u threads",
         launch.kernel->name, kMaxBlock, launch.block);
  // On the heap: the happens-before objects inside it end with it.
  auto g = std::make_unique<Grid>();
  g->launch = &launch;
  const unsigned workers = std::max(1u, std::min<unsigned>(unsigned(settings().worker_threads), launch.grid));
  g->active = int(workers);
  g->idle_seen.assign(workers, kAwake);
  std::vector<std::vector<FiberSlot>> parked(workers);
  hb_release(&g->launched);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < workers; ++i) pool.emplace_back(run_worker, std::ref(*g), i, workers, std::ref(parked[i]));
  run_worker(*g, 0, workers, parked[0]);
  for (auto& th : pool) th.join();
  hb_acquire(&g->completed);
  for (const auto& slots : parked)
    for (const FiberSlot& s : slots) give_slot(s, true);
  return !g->trapped.load();
}

}  // namespace emu
