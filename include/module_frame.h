// What a module frame takes from the interpreter it is built for, read off
// that interpreter's headers. Included first, in place of <Python.h>.
//
// Up to 3.11 a module is made once, by single-phase initialisation. From
// 3.12, where each interpreter may have a GIL of its own, multi-phase
// initialisation lets every interpreter make the module afresh, and the
// module declares that it may: it keeps no state. From 3.13 it declares too
// that it needs no GIL. Each declaration came with the limited API of its
// release, which the build then uses; the functions called are all in the
// 3.7 stable ABI. A free-threaded interpreter has no limited API (3.14
// refuses it; 3.15 reads it as another ABI), so there the build leaves it
// out.

#ifndef MODULE_FRAME_H
#define MODULE_FRAME_H

#include <patchlevel.h>  // PY_VERSION_HEX
#include <pyconfig.h>    // Py_GIL_DISABLED

#if defined(Py_GIL_DISABLED)
#elif PY_VERSION_HEX >= 0x030d0000
#define Py_LIMITED_API 0x030d0000
#elif PY_VERSION_HEX >= 0x030c0000
#define Py_LIMITED_API 0x030c0000
#else
#define Py_LIMITED_API 0x03070000
#endif

#include <Python.h>

namespace {

#if PY_VERSION_HEX >= 0x030c0000

PyModuleDef_Slot module_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#if PY_VERSION_HEX >= 0x030d0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

constexpr Py_ssize_t module_state_size = 0;

// The interpreter makes the module from its definition, once per
// interpreter; a null stays a null.
PyObject *create_module(PyModuleDef &definition) {
    return PyModuleDef_Init(&definition);
}

#else

PyModuleDef_Slot *const module_slots = nullptr;

// Made once; each legacy subinterpreter gets a copy.
constexpr Py_ssize_t module_state_size = -1;

// API version 1013 is 3.7's; a null from creation is returned unchanged.
PyObject *create_module(PyModuleDef &definition) {
    return PyModule_Create2(&definition, 1013);
}

#endif

// Lets the interpreter run the signal handlers that wait, as Python runs
// them: in the main thread only. -1, the exception set, where one raised.
#if defined(PYPY_VERSION)

// PyPy's PyErr_CheckSignals does nothing: its handlers run as Python code
// runs. Evaluating a constant runs them, and brings out what they raise.
// Compiled once per call, and given back with the lock held, as the call
// returns.
class pending_handlers {
  public:
    pending_handlers() = default;
    pending_handlers(const pending_handlers &) = delete;
    pending_handlers &operator=(const pending_handlers &) = delete;
    ~pending_handlers() {
        Py_XDECREF(code_);
        Py_XDECREF(globals_);
    }

    int run() {
        if (code_ == nullptr) {
            code_ = Py_CompileString("None", "<signal check>", Py_eval_input);
        }
        if (globals_ == nullptr) {
            globals_ = PyDict_New();
        }
        if (code_ == nullptr || globals_ == nullptr) {
            return -1;
        }
        PyObject *result = PyEval_EvalCode(code_, globals_, globals_);
        if (result == nullptr) {
            return -1;
        }
        Py_DECREF(result);
        return 0;
    }

  private:
    PyObject *code_ = nullptr;
    PyObject *globals_ = nullptr;
};

#else

class pending_handlers {
  public:
    int run() { return PyErr_CheckSignals(); }
};

#endif

}  // namespace

#endif
