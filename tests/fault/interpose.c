/*
 * Test-only fault injector, preloaded (LD_PRELOAD) into a child interpreter.
 *
 * It stands between the built extension module and the C library, the
 * kernel and the Python runtime: only calls whose return address lies inside
 * the target module (FAULT_MODULE, default "extentcopy") are counted or
 * faulted; everything else passes straight through. The module's address
 * range is learnt when the interpreter loads it with dlopen. An interpreter
 * linked statically with its runtime (Debian's) defines the Python API in
 * its executable, which a preloaded library cannot stand in front of; so
 * the module's own references to the functions this library watches are
 * pointed here in its global offset table.
 *
 * Schedule (FAULT_SCHEDULE, or fault_schedule() at run time), comma
 * separated rules "op@nth=action[:arg]":
 *   op      copy_file_range sendfile lseek_data lseek_hole lseek_end
 *           lseek_set_src lseek_set_dst fstat fstat_dst read pread write
 *           ftruncate malloc module_create build_value, and clock (the
 *           module's reads of the clock, by which a stage knows how long
 *           its attempt has run: the time of day, or where time_t is
 *           32-bit the monotonic clock)
 *   nth     the nth call of op from the module (1-based), or * for every one
 *   action  errno:N   fail with errno N, without making the call
 *           eintr     raise FAULT_SIGNAL (default SIGUSR1) in the calling
 *                     thread, then fail with EINTR: what an interrupted
 *                     system call looks like
 *           zero      return 0 without making the call
 *           value:N   return N without making the call (lseek; clock:
 *                     N microseconds; copy_file_range: N bytes moved,
 *                     its offsets advanced)
 *           short:N   make the call with the count cut to N
 *           delay:U   sleep U microseconds, then make the call
 *           slow:B    sleep a microsecond for every B bytes asked, whatever
 *                     signal comes, then make the call: a kernel that moves
 *                     B bytes a microsecond and finishes a request with a
 *                     signal pending (copy_file_range, sendfile)
 *           hold      wait until the test releases the call (fault_release),
 *                     then make it: the test knows where the copy stands
 *           size:N    make the call, then report st_size N (fstat)
 *           blksize:N make the call, then report st_blksize N (fstat)
 * The first rule that matches a call applies.
 *
 * Besides the counts, it tells the pauses that the module made because an
 * attempt had run its time: an attempt whose last call was a clock read.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define CALLER __builtin_return_address(0)

enum op {
#define SYSTEM_CALL(name) OP_##name,
#define OTHER_CALL(name) OP_##name,
#include "operations.h"
#undef SYSTEM_CALL
#undef OTHER_CALL
    OP_COUNT
};

static const char *const op_names[OP_COUNT] = {
#define SYSTEM_CALL(name) #name,
#define OTHER_CALL(name) #name,
#include "operations.h"
#undef SYSTEM_CALL
#undef OTHER_CALL
};

enum action {
    ACT_ERRNO,
    ACT_EINTR,
    ACT_ZERO,
    ACT_VALUE,
    ACT_SHORT,
    ACT_DELAY,
    ACT_SIZE,
    ACT_BLKSIZE,
    ACT_HOLD,
    ACT_SLOW
};

struct rule {
    int op;
    long nth; /* 0: every call */
    int action;
    long long arg; /* a 64-bit offset or size, on 32-bit targets too */
    long fired;    /* calls it applied to */
};

#define MAX_RULES 64
#define MAX_ERRNO 160
#define MAX_TRACE 4096

static struct rule rules[MAX_RULES];
static int rule_count;
static long calls[OP_COUNT];
static long fired;
static long real_errors[OP_COUNT][MAX_ERRNO];
static long short_results[OP_COUNT];
static long long moved_bytes[OP_COUNT];
static long calls_holding_lock;
static long eintr_run, longest_eintr_run; /* EINTRs with no byte written between */
static long timed_pauses;
#define MAX_ASKED 64
static long asked[OP_COUNT][MAX_ASKED]; /* the counts of the first transfers */
static long holding, releases, hold_timeouts;
static unsigned char trace[MAX_TRACE];
static long trace_length;
static uintptr_t module_start, module_end;
static const char *module_name = "extentcopy";
static int interrupt_signal = SIGUSR1;
static int src_fd = -1, dst_fd = -1;
/* initial-exec: no __tls_get_addr, which a sanitizer intercepts */
#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
static THREAD_LOCAL int lock_released;
static THREAD_LOCAL int last_op = -1; /* this thread's last call from the module */

/* ---- schedule ---------------------------------------------------------- */

static int op_by_name(const char *name) {
    for (int i = 0; i < OP_COUNT; i++)
        if (strcmp(op_names[i], name) == 0)
            return i;
    return -1;
}

static int parse_action(const char *text, struct rule *rule) {
    static const char *const names[] = {"errno", "eintr", "zero",    "value", "short",
                                        "delay", "size",  "blksize", "hold",  "slow"};
    const char *colon = strchr(text, ':');
    size_t length = colon ? (size_t)(colon - text) : strlen(text);
    for (int i = 0; i < (int)(sizeof names / sizeof *names); i++) {
        if (strlen(names[i]) == length && strncmp(names[i], text, length) == 0) {
            rule->action = i;
            rule->arg = colon ? strtoll(colon + 1, NULL, 0) : 0;
            return 0;
        }
    }
    return -1;
}

static void bad_schedule(const char *rule) {
    fprintf(stderr, "fault: bad rule '%s'\n", rule);
    abort();
}

static void parse_rule(char *text) {
    char *at = strchr(text, '@');
    char *eq = at ? strchr(at, '=') : NULL;
    if (!at || !eq || rule_count == MAX_RULES)
        bad_schedule(text);
    *at = *eq = '\0';
    struct rule *rule = &rules[rule_count];
    rule->fired = 0;
    rule->op = op_by_name(text);
    rule->nth = strcmp(at + 1, "*") == 0 ? 0 : strtol(at + 1, NULL, 10);
    if (rule->op < 0 || (rule->nth <= 0 && strcmp(at + 1, "*") != 0) ||
        parse_action(eq + 1, rule) != 0)
        bad_schedule(text);
    rule_count++;
}

static void reset_counts(void) {
    memset(calls, 0, sizeof calls);
    memset(real_errors, 0, sizeof real_errors);
    memset(short_results, 0, sizeof short_results);
    memset(moved_bytes, 0, sizeof moved_bytes);
    memset(asked, 0, sizeof asked);
    fired = calls_holding_lock = trace_length = 0;
    eintr_run = longest_eintr_run = timed_pauses = 0;
    holding = releases = hold_timeouts = 0;
}

/* Replaces the schedule and starts all counts afresh. */
EXPORT void fault_schedule(const char *schedule) {
    char buffer[4096];
    rule_count = 0;
    reset_counts();
    if (!schedule || !*schedule)
        return;
    snprintf(buffer, sizeof buffer, "%s", schedule);
    char *save = NULL;
    for (char *r = strtok_r(buffer, ",", &save); r; r = strtok_r(NULL, ",", &save))
        parse_rule(r);
}

/* A coverage build writes its counts from the module's destructors, by the
 * module's own slots: once the program ends, no rule fires. */
static void stop_faults(void) { __atomic_store_n(&rule_count, 0, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void fault_init(void) {
    atexit(stop_faults);
    const char *name = getenv("FAULT_MODULE");
    const char *signal_number = getenv("FAULT_SIGNAL");
    if (name && *name)
        module_name = name;
    if (signal_number && *signal_number)
        interrupt_signal = atoi(signal_number);
    fault_schedule(getenv("FAULT_SCHEDULE"));
}

/* ---- queries for the test -------------------------------------------- */

EXPORT void fault_set_fds(int src, int dst) {
    src_fd = src;
    dst_fd = dst;
}

EXPORT long fault_calls(const char *op) {
    int i = op_by_name(op);
    return i < 0 ? -1 : __atomic_load_n(&calls[i], __ATOMIC_RELAXED);
}

EXPORT long fault_fired(void) { return __atomic_load_n(&fired, __ATOMIC_RELAXED); }

/* The calls that the schedule's rule at this index (0-based) applied to. */
EXPORT long fault_rule_fired(int index) {
    if (index < 0 || index >= rule_count)
        return -1;
    return __atomic_load_n(&rules[index].fired, __ATOMIC_RELAXED);
}

/* Real calls (not injected ones) that failed with this error number. */
EXPORT long fault_real_errors(const char *op, int error) {
    int i = op_by_name(op);
    if (i < 0 || error < 0 || error >= MAX_ERRNO)
        return -1;
    return __atomic_load_n(&real_errors[i][error], __ATOMIC_RELAXED);
}

/* Every count of fault_real_errors above 0, as "op:errno:count,...": one
 * call where a child would otherwise make thousands (slow under PyPy's
 * ctypes). */
EXPORT const char *fault_real_errors_text(void) {
    static char text[16384];
    size_t used = 0;
    text[0] = '\0';
    for (int op = 0; op < OP_COUNT; op++) {
        for (int error = 1; error < MAX_ERRNO; error++) {
            long count = __atomic_load_n(&real_errors[op][error], __ATOMIC_RELAXED);
            if (count > 0 && used < sizeof text - 64)
                used += (size_t)snprintf(text + used, sizeof text - used, "%s%s:%d:%ld",
                                         used ? "," : "", op_names[op], error, count);
        }
    }
    return text;
}

/* Transfers that moved some bytes but fewer than the module asked for
 * (before any short:N rule cut the request). */
EXPORT long fault_short_results(const char *op) {
    int i = op_by_name(op);
    return i < 0 ? -1 : __atomic_load_n(&short_results[i], __ATOMIC_RELAXED);
}

/* The bytes that the module's transfers of this kind moved. */
EXPORT long long fault_bytes(const char *op) {
    int i = op_by_name(op);
    return i < 0 ? -1 : __atomic_load_n(&moved_bytes[i], __ATOMIC_RELAXED);
}

/* The count that the module asked of the index-th (0-based) transfer of
 * this kind, before any short:N rule cut it; -1 beyond those made or kept. */
EXPORT long fault_asked(const char *op, long index) {
    int i = op_by_name(op);
    if (i < 0 || index < 0 || index >= MAX_ASKED || index >= calls[i])
        return -1;
    return asked[i][index];
}

/* The most real EINTRs the module met in a row, with no byte written to the
 * destination between them. */
EXPORT long fault_longest_eintr_run(void) {
    return __atomic_load_n(&longest_eintr_run, __ATOMIC_RELAXED);
}

/* Calls of the module into the kernel or the allocator made while it held
 * the interpreter lock. */
EXPORT long fault_calls_holding_lock(void) { return calls_holding_lock; }

EXPORT int fault_module_seen(void) { return module_end != 0; }

/* Attempts that ended with a clock read: a stage saw its time run out. */
EXPORT long fault_timed_pauses(void) { return __atomic_load_n(&timed_pauses, __ATOMIC_RELAXED); }

/* Calls waiting in a hold now; a release lets one go on. */
EXPORT long fault_holding(void) { return __atomic_load_n(&holding, __ATOMIC_ACQUIRE); }
EXPORT void fault_release(void) { __atomic_add_fetch(&releases, 1, __ATOMIC_RELEASE); }
/* Holds that nobody released in time: the call then went on all the same. */
EXPORT long fault_hold_timeouts(void) { return __atomic_load_n(&hold_timeouts, __ATOMIC_RELAXED); }

/* The calls in order, repeats folded: "lseek_data,lseek_hole,read*3". */
EXPORT const char *fault_trace(void) {
    static char text[16384];
    size_t used = 0;
    text[0] = '\0';
    for (long i = 0; i < trace_length && used < sizeof text - 64; i++) {
        long run = 1;
        while (i + run < trace_length && trace[i + run] == trace[i])
            run++;
        used += (size_t)snprintf(text + used, sizeof text - used, "%s%s", used ? "," : "",
                                 op_names[trace[i]]);
        if (run > 1)
            used += (size_t)snprintf(text + used, sizeof text - used, "*%ld", run);
        i += run - 1;
    }
    return text;
}

/* ---- the module's address range -------------------------------------- */

struct search {
    uintptr_t address;
    uintptr_t start, end;
    uintptr_t relro_start, relro_end; /* read-only once relocated */
};

static int find_object(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    struct search *search = data;
    uintptr_t start = UINTPTR_MAX, end = 0, relro_start = 0, relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_GNU_RELRO) {
            relro_start = info->dlpi_addr + ph->p_vaddr;
            relro_end = relro_start + ph->p_memsz;
        }
        if (ph->p_type != PT_LOAD)
            continue;
        uintptr_t s = info->dlpi_addr + ph->p_vaddr;
        if (s < start)
            start = s;
        if (s + ph->p_memsz > end)
            end = s + ph->p_memsz;
    }
    if (search->address >= start && search->address < end) {
        search->start = start;
        search->end = end;
        search->relro_start = relro_start;
        search->relro_end = relro_end;
        return 1;
    }
    return 0;
}

static void learn_module(void *inside) {
    Dl_info info;
    if (module_end || !dladdr(inside, &info) || !info.dli_fname)
        return;
    const char *base = strrchr(info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    size_t length = strlen(module_name);
    if (strncmp(base, module_name, length) != 0 || base[length] != '.')
        return;
    struct search search = {(uintptr_t)inside, 0, 0, 0, 0};
    if (dl_iterate_phdr(find_object, &search)) {
        module_start = search.start;
        module_end = search.end;
    }
}

static int from_module(void *caller) {
    uintptr_t address = (uintptr_t)caller;
    return address >= module_start && address < module_end;
}

static void *python_hook(const char *name);

static uintptr_t dynamic_address(const struct link_map *map, uintptr_t pointer) {
    /* The dynamic linker may have made it absolute already. */
    return pointer < map->l_addr ? map->l_addr + pointer : pointer;
}

/* The relocations that fill a module's offset table with a function's
 * address, by architecture. */
#if defined(__x86_64__)
#define SLOT_RELOCATIONS R_X86_64_JUMP_SLOT, R_X86_64_GLOB_DAT
#elif defined(__aarch64__)
#define SLOT_RELOCATIONS R_AARCH64_JUMP_SLOT, R_AARCH64_GLOB_DAT
#elif defined(__powerpc64__)
#define SLOT_RELOCATIONS R_PPC64_JMP_SLOT, R_PPC64_GLOB_DAT
#elif defined(__s390x__)
#define SLOT_RELOCATIONS R_390_JMP_SLOT, R_390_GLOB_DAT
#elif defined(__i386__)
#define SLOT_RELOCATIONS R_386_JMP_SLOT, R_386_GLOB_DAT
#elif defined(__arm__)
#define SLOT_RELOCATIONS R_ARM_JUMP_SLOT, R_ARM_GLOB_DAT
#elif defined(__riscv) && __riscv_xlen == 64
#define SLOT_RELOCATIONS R_RISCV_JUMP_SLOT, R_RISCV_64
#else
#error "the interposer does not know this architecture's relocations"
#endif

/* i386 and arm relocate without addends (REL), the others with (RELA). */
#if defined(__i386__) || defined(__arm__)
typedef ElfW(Rel) relocation;
#define DT_RELOCATIONS DT_REL
#define DT_RELOCATIONS_SIZE DT_RELSZ
#else
typedef ElfW(Rela) relocation;
#define DT_RELOCATIONS DT_RELA
#define DT_RELOCATIONS_SIZE DT_RELASZ
#endif
#if __SIZEOF_POINTER__ == 8
#define RELOCATION_TYPE ELF64_R_TYPE
#define RELOCATION_SYMBOL ELF64_R_SYM
#else
#define RELOCATION_TYPE ELF32_R_TYPE
#define RELOCATION_SYMBOL ELF32_R_SYM
#endif

static int fills_a_slot(unsigned long type) {
    static const unsigned long types[] = {SLOT_RELOCATIONS};
    for (size_t i = 0; i < sizeof types / sizeof *types; i++)
        if (types[i] == type)
            return 1;
    return 0;
}

static void point_slots_here(const struct link_map *map, const struct search *object,
                             const relocation *relocations, size_t size, const ElfW(Sym) *symbols,
                             const char *names) {
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    for (size_t i = 0; relocations && i < size / sizeof *relocations; i++) {
        unsigned long type = RELOCATION_TYPE(relocations[i].r_info);
        if (!fills_a_slot(type))
            continue;
        void *hook = python_hook(names + symbols[RELOCATION_SYMBOL(relocations[i].r_info)].st_name);
        if (!hook)
            continue;
        void **slot = (void **)(map->l_addr + relocations[i].r_offset);
        void *start = (void *)((uintptr_t)slot & ~(page - 1));
        /* Read-only after relocation where RELRO covers it: opened for the
         * write. Elsewhere (older RISC-V linkers put .got after .data) the
         * page stays writable, as it was. */
        uintptr_t at = (uintptr_t)slot;
        if (at < object->relro_start || at >= object->relro_end) {
            *slot = hook;
        } else if (mprotect(start, page, PROT_READ | PROT_WRITE) == 0) {
            *slot = hook;
            mprotect(start, page, PROT_READ);
        }
    }
}

static void hook_python_calls(const struct link_map *map) {
    const ElfW(Sym) *symbols = NULL;
    const char *names = NULL;
    const relocation *plt = NULL, *other = NULL;
    size_t plt_size = 0, other_size = 0;
    for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++) {
        uintptr_t at = dynamic_address(map, d->d_un.d_ptr);
        switch (d->d_tag) {
        case DT_SYMTAB: symbols = (const ElfW(Sym) *)at; break;
        case DT_STRTAB: names = (const char *)at; break;
        case DT_JMPREL: plt = (const relocation *)at; break;
        case DT_PLTRELSZ: plt_size = d->d_un.d_val; break;
        case DT_RELOCATIONS: other = (const relocation *)at; break;
        case DT_RELOCATIONS_SIZE: other_size = d->d_un.d_val; break;
        }
    }
    struct search object = {(uintptr_t)map->l_ld, 0, 0, 0, 0};
    if (!symbols || !names || !dl_iterate_phdr(find_object, &object))
        return;
    point_slots_here(map, &object, plt, plt_size, symbols, names);
    point_slots_here(map, &object, other, other_size, symbols, names);
}

/* ---- applying the schedule ------------------------------------------- */

/* Counts this call of op and returns the rule that applies to it, if any. */
static const struct rule *next_call(int op) {
    long n = __atomic_add_fetch(&calls[op], 1, __ATOMIC_RELAXED);
    if (op == OP_restore_thread && last_op == OP_clock)
        __atomic_add_fetch(&timed_pauses, 1, __ATOMIC_RELAXED);
    last_op = op;
    long at = __atomic_fetch_add(&trace_length, 1, __ATOMIC_RELAXED);
    if (at < MAX_TRACE)
        trace[at] = (unsigned char)op;
    else
        __atomic_store_n(&trace_length, MAX_TRACE, __ATOMIC_RELAXED);
    if (op != OP_save_thread && op != OP_restore_thread && op != OP_free &&
        op != OP_module_create && op != OP_build_value && op != OP_clock && !lock_released)
        __atomic_add_fetch(&calls_holding_lock, 1, __ATOMIC_RELAXED);
    for (int i = 0; i < rule_count; i++) {
        if (rules[i].op == op && (rules[i].nth == 0 || rules[i].nth == n)) {
            __atomic_add_fetch(&fired, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&rules[i].fired, 1, __ATOMIC_RELAXED);
            return &rules[i];
        }
    }
    return NULL;
}

static void sleep_us(long us) {
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* Long enough for any test to release it on a loaded machine; a copy that
 * held the interpreter lock would never be released, and goes on after it. */
#define HOLD_LIMIT_US 60000000L

static void hold(void) {
    __atomic_add_fetch(&holding, 1, __ATOMIC_ACQ_REL);
    long waited = 0;
    for (;;) {
        long given = __atomic_load_n(&releases, __ATOMIC_ACQUIRE);
        if (given > 0 && __atomic_compare_exchange_n(&releases, &given, given - 1, 0,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            break;
        if (waited >= HOLD_LIMIT_US) {
            __atomic_add_fetch(&hold_timeouts, 1, __ATOMIC_RELAXED);
            break;
        }
        sleep_us(200);
        waited += 200;
    }
    __atomic_sub_fetch(&holding, 1, __ATOMIC_ACQ_REL);
}

/* Actions that end the call without making it: sets *result, returns 1. */
static int ends_early(const struct rule *rule, long long *result) {
    if (!rule)
        return 0;
    switch (rule->action) {
    case ACT_ERRNO:
        errno = (int)rule->arg;
        *result = -1;
        return 1;
    case ACT_EINTR:
        raise(interrupt_signal);
        errno = EINTR;
        *result = -1;
        return 1;
    case ACT_ZERO: *result = 0; return 1;
    case ACT_VALUE: *result = rule->arg; return 1;
    case ACT_DELAY: sleep_us((long)rule->arg); return 0;
    case ACT_HOLD: hold(); return 0;
    default: return 0;
    }
}

/* A transfer that takes time by its length, and that no signal cuts short. */
static void take_time(const struct rule *rule, size_t count) {
    if (rule && rule->action == ACT_SLOW && rule->arg > 0)
        sleep_us((long)(count / (size_t)rule->arg));
}

static size_t cut(const struct rule *rule, size_t count) {
    if (rule && rule->action == ACT_SHORT && count > (size_t)rule->arg)
        return (size_t)rule->arg;
    return count;
}

static long long note_result(int op, long long result) {
    int error = errno;
    if (result < 0 && error > 0 && error < MAX_ERRNO)
        __atomic_add_fetch(&real_errors[op][error], 1, __ATOMIC_RELAXED);
    if (result < 0 && error == EINTR) {
        long run = __atomic_add_fetch(&eintr_run, 1, __ATOMIC_RELAXED);
        if (run > longest_eintr_run)
            __atomic_store_n(&longest_eintr_run, run, __ATOMIC_RELAXED);
    }
    errno = error;
    return result;
}

/* Every transfer of the module's asks: kept for the first ones, by number. */
static void note_asked(int op, size_t count) {
    long index = __atomic_load_n(&calls[op], __ATOMIC_RELAXED) - 1;
    if (index >= 0 && index < MAX_ASKED)
        asked[op][index] = (long)count;
}

static long long note_transfer(int op, long long result, size_t count) {
    if (result > 0 && (size_t)result < count)
        __atomic_add_fetch(&short_results[op], 1, __ATOMIC_RELAXED);
    if (result > 0)
        __atomic_add_fetch(&moved_bytes[op], result, __ATOMIC_RELAXED);
    if (result > 0 && op != OP_read && op != OP_pread)
        __atomic_store_n(&eintr_run, 0, __ATOMIC_RELAXED);
    return note_result(op, result);
}

#define REAL(name)                                                                                 \
    static __typeof__(name) *real_##name;                                                          \
    if (!real_##name) {                                                                            \
        real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name);                                 \
    }

/* ---- the C library ----------------------------------------------------- */

/* The interpreter loads extension modules with dlopen. */
EXPORT void *dlopen(const char *file, int mode) {
    REAL(dlopen);
    void *handle = real_dlopen(file, mode);
    const char *base = file ? strrchr(file, '/') : NULL;
    base = base ? base + 1 : file;
    size_t length = strlen(module_name);
    struct link_map *map = NULL;
    if (handle && base && !module_end && strncmp(base, module_name, length) == 0 &&
        base[length] == '.' && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0) {
        hook_python_calls(map);
        void *init = dlsym(handle, "PyInit_extentcopy");
        learn_module(init ? init : dlsym(handle, "PyInit_casemap"));
    }
    return handle;
}

static long fault_copy_file_range(long a[6]) {
    long long result;
    const struct rule *rule = next_call(OP_copy_file_range);
    note_asked(OP_copy_file_range, (size_t)a[4]);
    if (ends_early(rule, &result)) {
        /* value:N moved N bytes, as the kernel tells it: both offsets on */
        if (result > 0) {
            *(loff_t *)a[1] += result;
            *(loff_t *)a[3] += result;
        }
        return result;
    }
    take_time(rule, (size_t)a[4]);
    REAL(syscall);
    result = real_syscall(SYS_copy_file_range, a[0], a[1], a[2], a[3],
                          (long)cut(rule, (size_t)a[4]), a[5]);
    return note_transfer(OP_copy_file_range, result, (size_t)a[4]);
}

/* The fstat the module makes: on 32-bit targets fstat64, into struct stat64,
 * since the old call's size field overflows past 2 GiB. */
#ifdef SYS_fstat64
#define MODULE_FSTAT SYS_fstat64
typedef struct stat64 module_stat;
#else
#define MODULE_FSTAT SYS_fstat
typedef struct stat module_stat;
#endif

static long fault_fstat(long a[6]) {
    long long result;
    int op = a[0] == dst_fd ? OP_fstat_dst : OP_fstat;
    const struct rule *rule = next_call(op);
    if (ends_early(rule, &result))
        return (long)result;
    REAL(syscall);
    result = note_result(op, real_syscall(MODULE_FSTAT, a[0], a[1]));
    module_stat *st = (module_stat *)a[1];
    if (result == 0 && rule && rule->action == ACT_SIZE)
        st->st_size = rule->arg;
    if (result == 0 && rule && rule->action == ACT_BLKSIZE)
        st->st_blksize = rule->arg;
    return result;
}

static int fake_clock(const struct rule *rule, long long *us);

/* Where time_t is 32-bit the module reads the monotonic clock by number. */
static long fault_clock_gettime(long a[6]) {
    struct timespec *now = (struct timespec *)a[1];
    long long us;
    if (fake_clock(next_call(OP_clock), &us)) {
        now->tv_sec = (time_t)(us / 1000000);
        now->tv_nsec = (long)(us % 1000000) * 1000;
        return 0;
    }
    REAL(syscall);
    return real_syscall(SYS_clock_gettime, a[0], a[1]);
}

EXPORT long syscall(long number, ...) {
    long a[6];
    va_list ap;
    va_start(ap, number);
    for (int i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (from_module(CALLER)) {
        if (number == SYS_copy_file_range)
            return fault_copy_file_range(a);
        if (number == MODULE_FSTAT)
            return fault_fstat(a);
        if (number == SYS_clock_gettime)
            return fault_clock_gettime(a);
    }
    REAL(syscall);
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

static int lseek_op(int fd, int whence) {
    switch (whence) {
    case SEEK_DATA: return OP_lseek_data;
    case SEEK_HOLE: return OP_lseek_hole;
    case SEEK_END: return OP_lseek_end;
    default: return fd == dst_fd ? OP_lseek_set_dst : OP_lseek_set_src;
    }
}

/* Each call that takes a file offset comes in two forms: with off_t, 32-bit
 * on 32-bit targets, and with off64_t, which the module calls there (its
 * offsets are 64-bit); on 64-bit targets they are one. `wide` names the
 * form, which the real call must keep. */
static off64_t real_lseek_as(int wide, int fd, off64_t offset, int whence) {
    REAL(lseek);
    REAL(lseek64);
    return wide ? real_lseek64(fd, offset, whence) : real_lseek(fd, (off_t)offset, whence);
}

static off64_t fault_lseek(void *caller, int wide, int fd, off64_t offset, int whence) {
    if (!from_module(caller))
        return real_lseek_as(wide, fd, offset, whence);
    long long result;
    int op = lseek_op(fd, whence);
    if (ends_early(next_call(op), &result))
        return result;
    return note_result(op, real_lseek_as(wide, fd, offset, whence));
}

EXPORT off_t lseek(int fd, off_t offset, int whence) {
    return (off_t)fault_lseek(CALLER, 0, fd, offset, whence);
}
EXPORT off64_t lseek64(int fd, off64_t offset, int whence) {
    return fault_lseek(CALLER, 1, fd, offset, whence);
}

static ssize_t real_sendfile_as(int wide, int out, int in, void *offset, size_t count) {
    REAL(sendfile);
    REAL(sendfile64);
    return wide ? real_sendfile64(out, in, offset, count) : real_sendfile(out, in, offset, count);
}

static ssize_t fault_sendfile(void *caller, int wide, int out, int in, void *offset, size_t count) {
    if (!from_module(caller))
        return real_sendfile_as(wide, out, in, offset, count);
    long long result;
    const struct rule *rule = next_call(OP_sendfile);
    note_asked(OP_sendfile, count);
    if (ends_early(rule, &result))
        return (ssize_t)result;
    take_time(rule, count);
    return (ssize_t)note_transfer(OP_sendfile,
                                  real_sendfile_as(wide, out, in, offset, cut(rule, count)), count);
}

EXPORT ssize_t sendfile(int out, int in, off_t *offset, size_t count) {
    return fault_sendfile(CALLER, 0, out, in, offset, count);
}
EXPORT ssize_t sendfile64(int out, int in, off64_t *offset, size_t count) {
    return fault_sendfile(CALLER, 1, out, in, offset, count);
}

static ssize_t fault_read(void *caller, int fd, void *buf, size_t count) {
    REAL(read);
    if (!from_module(caller))
        return real_read(fd, buf, count);
    long long result;
    const struct rule *rule = next_call(OP_read);
    if (ends_early(rule, &result))
        return result;
    return note_transfer(OP_read, real_read(fd, buf, cut(rule, count)), count);
}

EXPORT ssize_t read(int fd, void *buf, size_t count) { return fault_read(CALLER, fd, buf, count); }
EXPORT ssize_t __read_chk(int fd, void *buf, size_t count, size_t size) {
    (void)size;
    return fault_read(CALLER, fd, buf, count);
}

static ssize_t real_pread_as(int wide, int fd, void *buf, size_t count, off64_t offset) {
    REAL(pread);
    REAL(pread64);
    return wide ? real_pread64(fd, buf, count, offset) : real_pread(fd, buf, count, (off_t)offset);
}

static ssize_t fault_pread(void *caller, int wide, int fd, void *buf, size_t count,
                           off64_t offset) {
    if (!from_module(caller))
        return real_pread_as(wide, fd, buf, count, offset);
    long long result;
    const struct rule *rule = next_call(OP_pread);
    if (ends_early(rule, &result))
        return (ssize_t)result;
    return (ssize_t)note_transfer(OP_pread, real_pread_as(wide, fd, buf, cut(rule, count), offset),
                                  count);
}

EXPORT ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    return fault_pread(CALLER, 0, fd, buf, count, offset);
}
EXPORT ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
    return fault_pread(CALLER, 1, fd, buf, count, offset);
}
EXPORT ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t size) {
    (void)size;
    return fault_pread(CALLER, 0, fd, buf, count, offset);
}
EXPORT ssize_t __pread64_chk(int fd, void *buf, size_t count, off64_t offset, size_t size) {
    (void)size;
    return fault_pread(CALLER, 1, fd, buf, count, offset);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count) {
    REAL(write);
    if (!from_module(CALLER))
        return real_write(fd, buf, count);
    long long result;
    const struct rule *rule = next_call(OP_write);
    if (ends_early(rule, &result))
        return result;
    return note_transfer(OP_write, real_write(fd, buf, cut(rule, count)), count);
}

static int real_ftruncate_as(int wide, int fd, off64_t length) {
    REAL(ftruncate);
    REAL(ftruncate64);
    return wide ? real_ftruncate64(fd, length) : real_ftruncate(fd, (off_t)length);
}

static int fault_ftruncate(void *caller, int wide, int fd, off64_t length) {
    if (!from_module(caller))
        return real_ftruncate_as(wide, fd, length);
    long long result;
    if (ends_early(next_call(OP_ftruncate), &result))
        return (int)result;
    return (int)note_result(OP_ftruncate, real_ftruncate_as(wide, fd, length));
}

EXPORT int ftruncate(int fd, off_t length) { return fault_ftruncate(CALLER, 0, fd, length); }
EXPORT int ftruncate64(int fd, off64_t length) { return fault_ftruncate(CALLER, 1, fd, length); }

EXPORT int gettimeofday(struct timeval *restrict now, void *restrict zone) {
    REAL(gettimeofday);
    if (!from_module(CALLER))
        return real_gettimeofday(now, zone);
    long long us;
    if (fake_clock(next_call(OP_clock), &us)) {
        now->tv_sec = (time_t)(us / 1000000);
        now->tv_usec = (suseconds_t)(us % 1000000);
        return 0;
    }
    return real_gettimeofday(now, zone);
}

/* clock@N=value:U: the module reads U microseconds. */
static int fake_clock(const struct rule *rule, long long *us) {
    if (rule && rule->action == ACT_VALUE) {
        *us = rule->arg;
        return 1;
    }
    return 0;
}

/* The allocator is the next one in line: glibc's, or a sanitizer's when one
 * is preloaded after this library. Finding it may itself allocate; such
 * early requests are served from a small static arena. */
static void *(*next_malloc)(size_t);
static void (*next_free)(void *);
static THREAD_LOCAL int resolving;
static _Alignas(16) unsigned char arena[16384];
static size_t arena_used;

static void *arena_malloc(size_t size) {
    size_t start = __atomic_fetch_add(&arena_used, (size + 15) & ~(size_t)15, __ATOMIC_RELAXED);
    if (start + size > sizeof arena)
        abort();
    return arena + start;
}

static int in_arena(void *pointer) {
    return (unsigned char *)pointer >= arena && (unsigned char *)pointer < arena + sizeof arena;
}

static int resolve_allocator(void) {
    if (next_malloc && next_free)
        return 1;
    if (resolving)
        return 0;
    resolving = 1;
    next_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    next_free = (void (*)(void *))dlsym(RTLD_NEXT, "free");
    resolving = 0;
    return next_malloc && next_free;
}

EXPORT void *malloc(size_t size) {
    if (!resolve_allocator())
        return arena_malloc(size);
    if (module_end && from_module(CALLER)) {
        const struct rule *rule = next_call(OP_malloc);
        if (rule && rule->action == ACT_ERRNO) {
            errno = (int)rule->arg;
            return NULL;
        }
    }
    return next_malloc(size);
}

EXPORT void free(void *pointer) {
    if (!pointer || in_arena(pointer))
        return;
    if (module_end && from_module(CALLER))
        next_call(OP_free);
    if (resolve_allocator())
        next_free(pointer);
}

/* ---- the Python runtime ---------------------------------------------- */

/* The runtime's names: CPython's begin with "Py", PyPy's put "PyPy" there
 * (PyEval_SaveThread, PyPyEval_SaveThread). Hooks go by the rest of the
 * name, and are exported under both spellings. */
static const char *const runtime_prefixes[] = {"Py", "PyPy"};
#define RUNTIME_PREFIXES (sizeof runtime_prefixes / sizeof *runtime_prefixes)

/* The runtime's own function: in a library after this one, or else in the
 * executable; never one of these hooks. */
static void *runtime_function(const char *rest, void *hook) {
    void *const places[] = {RTLD_NEXT, RTLD_DEFAULT};
    char name[128];
    for (size_t p = 0; p < sizeof places / sizeof *places; p++) {
        for (size_t i = 0; i < RUNTIME_PREFIXES; i++) {
            snprintf(name, sizeof name, "%s%s", runtime_prefixes[i], rest);
            void *function = dlsym(places[p], name);
            if (function && function != hook)
                return function;
        }
    }
    return NULL;
}

#define REAL_PY(rest)                                                                              \
    static __typeof__(hook_##rest) *real_##rest;                                                   \
    if (!real_##rest)                                                                              \
        real_##rest = (__typeof__(hook_##rest) *)runtime_function(#rest, (void *)hook_##rest);

/* Each hook is also exported under the runtime's names, for interpreters
 * that take the runtime from a shared library; its own address, which the
 * offset table gets, is the hook's, whoever else defines the name. */
#define EXPORT_AS(rest, type, params)                                                              \
    EXPORT type Py##rest params __attribute__((alias("hook_" #rest)));                             \
    EXPORT type PyPy##rest params __attribute__((alias("hook_" #rest)));

static void *no_memory(void) {
    void *(*raise_no_memory)(void) = (void *(*)(void))runtime_function("Err_NoMemory", NULL);
    return raise_no_memory();
}

/* The module reaches these by tail calls, so the return address is the
 * runtime's; the definition and the format string are the module's own. */
static int module_create_fails(void *definition) {
    learn_module(definition);
    if (!from_module(definition))
        return 0;
    const struct rule *rule = next_call(OP_module_create);
    return rule && rule->action == ACT_ERRNO;
}

/* Single-phase initialisation (up to 3.11) makes the module here ... */
static void *hook_Module_Create2(void *definition, int api_version) {
    REAL_PY(Module_Create2);
    if (module_create_fails(definition))
        return no_memory();
    return real_Module_Create2(definition, api_version);
}

EXPORT_AS(Module_Create2, void *, (void *definition, int api_version))

/* ... multi-phase (3.12 on) hands the interpreter its definition here. */
static void *hook_ModuleDef_Init(void *definition) {
    REAL_PY(ModuleDef_Init);
    if (module_create_fails(definition))
        return no_memory();
    return real_ModuleDef_Init(definition);
}

EXPORT_AS(ModuleDef_Init, void *, (void *definition))

static void *hook__BuildValue(const char *format, ...) {
    if (from_module((void *)(uintptr_t)format)) {
        const struct rule *rule = next_call(OP_build_value);
        if (rule && rule->action == ACT_ERRNO)
            return no_memory();
    }
    static void *(*build)(const char *, va_list);
    if (!build)
        build = (void *(*)(const char *, va_list))runtime_function("_VaBuildValue", NULL);
    va_list ap;
    va_start(ap, format);
    void *result = build(format, ap);
    va_end(ap);
    return result;
}

EXPORT_AS(_BuildValue, void *, (const char *format, ...))

static void *hook_Eval_SaveThread(void) {
    REAL_PY(Eval_SaveThread);
    int mine = from_module(CALLER);
    if (mine)
        next_call(OP_save_thread);
    void *state = real_Eval_SaveThread();
    if (mine)
        lock_released = 1;
    return state;
}

EXPORT_AS(Eval_SaveThread, void *, (void))

static void hook_Eval_RestoreThread(void *state) {
    REAL_PY(Eval_RestoreThread);
    if (from_module(CALLER)) {
        lock_released = 0;
        next_call(OP_restore_thread);
    }
    real_Eval_RestoreThread(state);
}
EXPORT_AS(Eval_RestoreThread, void, (void *state))

/* The hook for a runtime function by either of its names, or NULL. */
static void *python_hook(const char *name) {
    static const struct {
        const char *rest;
        void *hook;
    } hooks[] = {{"Module_Create2", (void *)hook_Module_Create2},
                 {"ModuleDef_Init", (void *)hook_ModuleDef_Init},
                 {"_BuildValue", (void *)hook__BuildValue},
                 {"Eval_SaveThread", (void *)hook_Eval_SaveThread},
                 {"Eval_RestoreThread", (void *)hook_Eval_RestoreThread}};
    for (size_t i = 0; i < RUNTIME_PREFIXES; i++) {
        size_t length = strlen(runtime_prefixes[i]);
        if (strncmp(name, runtime_prefixes[i], length) != 0)
            continue;
        for (size_t h = 0; h < sizeof hooks / sizeof *hooks; h++)
            if (strcmp(hooks[h].rest, name + length) == 0)
                return hooks[h].hook;
    }
    return NULL;
}
