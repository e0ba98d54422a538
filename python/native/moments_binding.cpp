// accumulate and merge: exact moments as plain arrays, so that they pickle,
// travel between processes and merge in any order.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "arrays.hpp"
#include "bindings.hpp"

namespace bravolin::exact {

namespace {

// The sums array's shape: an int64 pair (low, high) per __int128, which is
// the __int128's own layout on x86-64.
PyObject* zero_sums(std::size_t entries) {
    const npy_intp dims[3] = {static_cast<npy_intp>(entries), PAIRS, 2};
    return check(PyArray_ZEROS(3, const_cast<npy_intp*>(dims), NPY_INT64, 0));
}

// Where an array's sums can be read or filled as __int128 in place: null
// when its buffer is not aligned for them (say, unpickled from bytes).
__int128* lendable(PyObject* sums) {
    void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(sums));
    return reinterpret_cast<std::uintptr_t>(data) % alignof(__int128) == 0 ? static_cast<__int128*>(data) : nullptr;
}

// The state tuple of m, whose sums are (or have been copied) in `sums`.
PyObject* state_of(const Moments& m, PyObject* sums) {
    const auto k = static_cast<npy_intp>(m.columns);
    void *lb, *rb;
    PyRef left(new_array(1, &k, NPY_INT32, &lb));
    PyRef right(new_array(1, &k, NPY_INT32, &rb));
    for (std::size_t c = 0; c < m.columns; ++c) {
        static_cast<npy_int32*>(lb)[c] = m.left_bin[c];
        static_cast<npy_int32*>(rb)[c] = m.right_bin[c];
    }
    return Py_BuildValue("(OOOL)", left.get(), right.get(), sums, static_cast<long long>(m.rows));
}

void copy_sums(const Moments& m, PyObject* sums) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(sums)), m.sums.data(), m.sums.size() * sizeof(__int128));
}

}  // namespace

StateMoments from_state(PyObject* state) {
    PyObject *lo, *ro, *so;
    long long rows;
    check_status(PyArg_ParseTuple(state, "OOOL", &lo, &ro, &so, &rows) ? 0 : -1);
    PyRef left(check(PyArray_FROMANY(lo, NPY_INT32, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
    PyRef right(check(PyArray_FROMANY(ro, NPY_INT32, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
    PyRef sums(check(PyArray_FROMANY(so, NPY_INT64, 3, 3, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
    auto* la = reinterpret_cast<PyArrayObject*>(left.get());
    auto* ra = reinterpret_cast<PyArrayObject*>(right.get());
    auto* sa = reinterpret_cast<PyArrayObject*>(sums.get());
    const std::size_t k = dim(la, 0);
    if (dim(ra, 0) != k || dim(sa, 0) != k * (k + 1) / 2 || dim(sa, 1) != PAIRS || dim(sa, 2) != 2) {
        strassen::fault("malformed moments");
    }
    // Read in place where the buffer allows; the moments are only read, and
    // the array is held as long as they are.
    __int128* const lent = lendable(sums.get());
    StateMoments out{std::move(sums), lent != nullptr ? Moments(k, lent) : Moments(k)};
    Moments& m = out.moments;
    if (lent == nullptr) std::memcpy(m.sums.data(), PyArray_DATA(sa), m.sums.size() * sizeof(__int128));
    for (std::size_t c = 0; c < k; ++c) {
        m.left_bin[c] = static_cast<const npy_int32*>(PyArray_DATA(la))[c];
        m.right_bin[c] = static_cast<const npy_int32*>(PyArray_DATA(ra))[c];
    }
    m.rows = rows;
    return out;
}

PyObject* accumulate(PyObject*, PyObject* args) {
    PyObject *x_obj, *y_obj, *w_obj;
    unsigned int threads;
    if (!PyArg_ParseTuple(args, "OOOI:accumulate", &x_obj, &y_obj, &w_obj, &threads)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        PyRef x(reinterpret_cast<PyObject*>(float_array(x_obj, 2)));
        PyRef y(reinterpret_cast<PyObject*>(float_array(y_obj, 2)));
        PyObject* w_raw = w_obj == Py_None ? nullptr : reinterpret_cast<PyObject*>(float_array(w_obj, 1));
        PyRef w(w_raw == nullptr ? Py_NewRef(Py_None) : w_raw);
        const Rows rows = rows_of(reinterpret_cast<PyArrayObject*>(x.get()), reinterpret_cast<PyArrayObject*>(y.get()),
                                  w_raw == nullptr ? nullptr : reinterpret_cast<PyArrayObject*>(w_raw));
        // The sums are made in the array the state will hold: wide data's
        // moments are the largest thing a fit holds.
        PyRef sums(zero_sums(1 + rows.p + rows.q > 0 ? (1 + rows.p + rows.q) * (2 + rows.p + rows.q) / 2 : 0));
        __int128* const lent = lendable(sums.get());
        Moments m;
        without_gil([&] {
            m = bravolin::accumulate(rows, threads == 0 ? 1 : threads, lent);
        });
        if (lent == nullptr) copy_sums(m, sums.get());
        return state_of(m, sums.get());
    });
}

PyObject* merge(PyObject*, PyObject* args) {
    PyObject *a, *b;
    if (!PyArg_ParseTuple(args, "OO:merge", &a, &b)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        // The total made in the array the new state will hold, from a copy
        // of a's sums: the callers' states stay as they are.
        const StateMoments first = from_state(a), second = from_state(b);
        PyRef sums(zero_sums(first.moments.entries()));
        __int128* const lent = lendable(sums.get());
        Moments total = lent != nullptr ? Moments(first.moments.columns, lent) : Moments(first.moments.columns);
        std::copy_n(first.moments.sums.data(), total.sums.size(), total.sums.data());
        total.left_bin = first.moments.left_bin;
        total.right_bin = first.moments.right_bin;
        total.rows = first.moments.rows;
        without_gil([&] { merge_into(total, second.moments); });
        if (lent == nullptr) copy_sums(total, sums.get());
        return state_of(total, sums.get());
    });
}

}  // namespace bravolin::exact
