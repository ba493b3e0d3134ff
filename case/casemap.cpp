// casemap: one character code through the C library's case tables of the
// calling thread's LC_CTYPE locale.

#include "module_frame.h"

#include <ctype.h>
#include <stdint.h>

namespace {

using case_table_loc = const int32_t **(*)();

// Codes -128..255 are looked up (bytes read signed or unsigned, and EOF);
// the unsigned sum cannot overflow at either end of the int range.
constexpr bool in_table(int c) {
    return static_cast<uint32_t>(c) + 128u <= 383u;
}

static_assert(in_table(-128) && in_table(255) && in_table(-1), "table range");
static_assert(!in_table(-129) && !in_table(256), "table range");
static_assert(!in_table(INT32_MIN) && !in_table(INT32_MAX), "no overflow");

// The table pointer follows the thread's locale, so it is read on every call.
PyObject *convert(PyObject *args, case_table_loc table_loc) {
    int c = 0;
    if (!PyArg_ParseTuple(args, "i", &c)) {
        return nullptr;
    }
    const int result = in_table(c) ? (*table_loc())[c] : c;
    return Py_BuildValue("i", result);
}

PyObject *casemap_tolower(PyObject * /*module*/, PyObject *args) {
    return convert(args, __ctype_tolower_loc);
}

PyObject *casemap_toupper(PyObject * /*module*/, PyObject *args) {
    return convert(args, __ctype_toupper_loc);
}

PyMethodDef casemap_methods[] = {
    {"tolower", casemap_tolower, METH_VARARGS,
     "Convert to lower case using system locale."},
    {"toupper", casemap_toupper, METH_VARARGS,
     "Convert to upper case using system locale."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef casemap_module = {
    PyModuleDef_HEAD_INIT,
    "casemap",
    "Module for converting case using the system locale",
    module_state_size,
    casemap_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Exported by name. Before 3.9 PyMODINIT_FUNC carries no visibility of
// its own, and everything else in this library is hidden.
PyMODINIT_FUNC PyInit_casemap() __attribute__((visibility("default")));

PyMODINIT_FUNC PyInit_casemap() {
    return create_module(casemap_module);
}
