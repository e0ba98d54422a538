// The bindings of the engine's moments, solve and prediction.
#pragma once

#include "support.hpp"
#include "bravolin/moments.hpp"

namespace bravolin::exact {

// Moments from the state tuple (left_bin, right_bin, sums, rows): they
// borrow the sums array where it is aligned for them, and hold it (destroyed
// after the moments).
struct StateMoments {
    PyRef sums;
    Moments moments;
};
StateMoments from_state(PyObject* state);

PyObject* accumulate(PyObject*, PyObject* args);
PyObject* merge(PyObject*, PyObject* args);
PyObject* solve(PyObject*, PyObject* args);
PyObject* predict(PyObject*, PyObject* args);
PyObject* fit_statistics(PyObject*, PyObject* args);
PyObject* raw_gram(PyObject*, PyObject* args);
PyObject* constant_column(PyObject*, PyObject* args);
PyObject* row_leverage(PyObject*, PyObject* args);
PyObject* eigenvalues(PyObject*, PyObject* args);
PyObject* sandwich(PyObject*, PyObject* args);
PyObject* definite_solve(PyObject*, PyObject* args);

}  // namespace bravolin::exact
