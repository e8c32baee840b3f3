// The module frame: start-up, the DN utilities and the constants.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../kit/kit.h"

struct ModuleState;

// Binds the constants, _reverse, _forward and __author__, and keeps the two
// maps in state. 0 ok, -1 error.
int add_constants(ModuleState *state, PyObject *dict);

// Registers every row of table (up to its null row) in dict as a function
// of module. 0 ok, -1 with the error set.
int register_functions(PyObject *module, PyObject *dict, PyMethodDef *table);

#ifdef LDAPLIB_FAULTS
// The test build's _inject_fault, _clear_faults and _faults_fired (faults.cpp).
extern PyMethodDef fault_functions[];
#endif

// The control codecs (codecs.cpp), and the binding of their OIDs as
// CONTROL_* strings into dict (0 ok, -1 error).
extern PyMethodDef codec_functions[];
int add_control_oids(PyObject *dict);

// The DN functions and the filter value escape (dn.cpp).
extern PyMethodDef dn_functions[];
