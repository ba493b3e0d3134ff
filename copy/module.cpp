// extentcopy: the module frame, file_copy and its stage driver.
//
// A call runs in attempts. Each attempt releases the interpreter lock once,
// runs the current stage (and any stage it hands over to), and sets the
// destination's length to offset. An attempt that fails with EINTR, or that
// a stage paused, is followed, after the signal handlers have run, by a new
// one that resumes at offset.

#include "module_frame.h"

#include "file_copy_state.h"

#include <errno.h>
#include <unistd.h>

namespace {

stage_outcome run_stage(int src_fd, int dst_fd, file_copy_state &state) {
    switch (state.stage) {
    case STAGE_SPARSE:
        return sparse_stage(src_fd, dst_fd, state);
    case STAGE_SENDFILE:
        return sendfile_stage(src_fd, dst_fd, state);
    case STAGE_READ_WRITE:
        return read_write_stage(src_fd, dst_fd, state);
    }
    __builtin_unreachable();  // GCOVR_EXCL_LINE: each stage returns above
}

// XFS writes back and waits for the dirty data when a file's length is set
// while its length on disk lags, even to the length it has: as long as the
// copy itself. Cut only where the length changes: the source ended in a
// hole, or the destination held more.
int set_length(int dst_fd, int64_t length) {
    file_facts facts;
    if (stat_fd(dst_fd, facts) == 0 && facts.size == length) {
        return 0;
    }
    return ftruncate(dst_fd, length);
}

// Runs without the lock: the stages, then the truncation once finished.
stage_outcome run_attempt(int src_fd, int dst_fd, file_copy_state &state) {
    start_attempt(state);
    stage_outcome outcome = run_stage(src_fd, dst_fd, state);
    while (outcome.kind == OUTCOME_HANDED_OVER) {
        outcome = run_stage(src_fd, dst_fd, state);
    }
    if (outcome.kind == OUTCOME_FINISHED &&
        set_length(dst_fd, state.offset) != 0) {
        return failed(errno);
    }
    return outcome;
}

bool interrupted(stage_outcome outcome) {
    return outcome.kind == OUTCOME_FAILED && outcome.error == EINTR;
}

// A FUSE daemon can answer EINTR with no signal behind it, for ever. Real
// signals interrupt a call that makes no progress only as often as they
// come: this many in a row at one offset is a second of a timer firing
// every 100 us while not a byte moves.
constexpr int64_t eintr_limit = 10000;

PyObject *file_copy(PyObject * /*module*/, PyObject *args) {
    int src_fd = 0;
    int dst_fd = 0;
    if (!PyArg_ParseTuple(args, "ii", &src_fd, &dst_fd)) {
        return nullptr;
    }
    file_copy_state state;  // frees the buffer on every way out
    repeat_counter interruptions;
    pending_handlers handlers;
    for (;;) {
        PyThreadState *thread = PyEval_SaveThread();
        const stage_outcome outcome = run_attempt(src_fd, dst_fd, state);
        PyEval_RestoreThread(thread);
        if (outcome.kind == OUTCOME_FINISHED) {
            return Py_BuildValue("L", static_cast<long long>(state.offset));
        }
        // An interrupted call and a pause both resume at offset once the
        // signal handlers have run; anything else failed for good.
        const bool resumes = outcome.kind == OUTCOME_PAUSED ||
                             (interrupted(outcome) &&
                              interruptions.again(state.offset, eintr_limit));
        if (!resumes) {
            errno = outcome.error;  // taking the lock back may clobber it
            return PyErr_SetFromErrno(PyExc_OSError);
        }
        if (handlers.run() != 0) {
            return nullptr;  // a handler raised; its exception is the call's
        }
    }
}

PyMethodDef extentcopy_methods[] = {
    {"file_copy", file_copy, METH_VARARGS,
     "Copy between two file descriptors, with reflink and sparse file "
     "support."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef extentcopy_module = {
    PyModuleDef_HEAD_INIT,
    "extentcopy",
    "Module for extentcopy copy operations",
    module_state_size,
    extentcopy_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Exported by name. Before 3.9 PyMODINIT_FUNC carries no visibility of
// its own, and everything else in this library is hidden.
PyMODINIT_FUNC PyInit_extentcopy() __attribute__((visibility("default")));

PyMODINIT_FUNC PyInit_extentcopy() {
    return create_module(extentcopy_module);
}
