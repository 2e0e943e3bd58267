// The `_kelto` extension module: multi-phase initialisation on the limited API.
#include <Python.h>

namespace {

int kelto_exec(PyObject* module) {
    PyObject* all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyModule_AddObject(module, "__all__", all) < 0) {
        Py_DECREF(all);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot kelto_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kelto_exec)},
    {0, nullptr},
};

PyModuleDef kelto_module = {
    PyModuleDef_HEAD_INIT,
    "_kelto",
    "Traces numeric Python code into compiled programs.",
    0,
    nullptr,
    kelto_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kelto(void) { return PyModuleDef_Init(&kelto_module); }
