// fit_statistics, raw_gram and row_leverage: what inference reads beyond the
// coefficients.
#include <algorithm>

#include "arrays.hpp"
#include "bindings.hpp"
#include "bravolin/inference.hpp"

namespace bravolin::exact {

namespace {

// Returns a new one-dimensional float64 array that the caller owns, holding a copy of v, so the
// array's length is always v.size().
PyObject* vector_array(const std::vector<double>& v) {
    const auto n = static_cast<npy_intp>(v.size());
    void* data;
    PyObject* a = new_array(1, &n, NPY_DOUBLE, &data);
    std::copy(v.begin(), v.end(), static_cast<double*>(data));
    return a;
}

// Copies v into a new k by k array row by row, so v must hold exactly k * k values.
PyObject* square_array(const std::vector<double>& v, std::size_t k) {
    const npy_intp dims[2] = {static_cast<npy_intp>(k), static_cast<npy_intp>(k)};
    void* data;
    PyObject* a = new_array(2, dims, NPY_DOUBLE, &data);
    std::copy(v.begin(), v.end(), static_cast<double*>(data));
    return a;
}

}  // namespace

PyObject* fit_statistics(PyObject*, PyObject* args) {
    PyObject *state, *c_obj, *b_obj, *d_obj, *cl_obj = nullptr, *bl_obj = nullptr;
    Py_ssize_t p;
    int fit_intercept;
    unsigned int threads = 1;
    // Format "OnpOOO|OOI": state, p, fit_intercept (any truthy object), coef, intercept and
    // dependent are required; coef_low, intercept_low and threads may be left out, and threads
    // stays 1 when omitted.
    if (!PyArg_ParseTuple(args, "OnpOOO|OOI:fit_statistics", &state, &p, &fit_intercept, &c_obj, &b_obj, &d_obj,
                          &cl_obj, &bl_obj, &threads)) {
        return nullptr;
    }
    return fault_barrier([&]() -> PyObject* {
        const StateMoments held = from_state(state);
        const Moments& m = held.moments;
        // Columns are 1 + p + q, so p + 1 may not exceed them; with 5 columns and p = 3, q is 1.
        if (p < 0 || static_cast<std::size_t>(p) + 1 > m.columns) strassen::fault("bad feature count");
        const std::size_t q = m.columns - 1 - static_cast<std::size_t>(p);
        PyRef coef(check(PyArray_FROMANY(c_obj, NPY_DOUBLE, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
        PyRef intercept(check(PyArray_FROMANY(b_obj, NPY_DOUBLE, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
        auto* ca = reinterpret_cast<PyArrayObject*>(coef.get());
        auto* ba = reinterpret_cast<PyArrayObject*>(intercept.get());
        // coef must be q by p and intercept of length q, matching the moments' q and p.
        if (dim(ca, 0) != q || dim(ca, 1) != static_cast<std::size_t>(p) || dim(ba, 0) != q) {
            strassen::fault("coef and intercept do not match the moments");
        }
        // Their low parts, both or neither, shaped as they are.
        PyRef coef_low, intercept_low;
        // Each side counts as absent when not passed or passed as None; the comparison faults when
        // exactly one of them is given.
        if ((cl_obj == nullptr || cl_obj == Py_None) != (bl_obj == nullptr || bl_obj == Py_None)) {
            strassen::fault("give both low parts or neither");
        }
        if (cl_obj != nullptr && cl_obj != Py_None) {
            coef_low = PyRef(check(PyArray_FROMANY(cl_obj, NPY_DOUBLE, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
            intercept_low = PyRef(check(PyArray_FROMANY(bl_obj, NPY_DOUBLE, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
            auto* cla = reinterpret_cast<PyArrayObject*>(coef_low.get());
            auto* bla = reinterpret_cast<PyArrayObject*>(intercept_low.get());
            if (dim(cla, 0) != q || dim(cla, 1) != static_cast<std::size_t>(p) || dim(bla, 0) != q) {
                strassen::fault("the low parts do not match coef and intercept");
            }
        }
        // Yields a null pointer for an empty reference, which is how an absent low part reaches
        // bravolin::fit_statistics.
        const auto low_data = [](const PyRef& a) {
            return a ? static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get()))) : nullptr;
        };
        std::vector<std::size_t> dependent;
        {
            PyRef d(check(PySequence_Fast(d_obj, "dependent must be a sequence of feature indices")));
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(d.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                // On a conversion failure this returns -1 with an error set; PyErr_Occurred tells
                // that case apart from a real -1, so the Python error is raised rather than the
                // range message.
                const Py_ssize_t j = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(d.get(), i), PyExc_OverflowError);
                if (j == -1 && PyErr_Occurred()) throw PythonError();
                // Indices must lie in [0, p); duplicates are not checked here and pass through as
                // given.
                if (j < 0 || j >= p) throw std::invalid_argument("a dependent feature out of range");
                dependent.push_back(static_cast<std::size_t>(j));
            }
        }
        FitStatistics st;
        // Every Python object is read before the GIL is released; the data pointers stay valid
        // because coef, intercept and the low parts are held by PyRefs until the lambda returns. A
        // threads value of 0 is sent on as 1.
        without_gil([&] {
            st = bravolin::fit_statistics(m, static_cast<std::size_t>(p), fit_intercept != 0,
                                          static_cast<const double*>(PyArray_DATA(ca)),
                                          static_cast<const double*>(PyArray_DATA(ba)), dependent,
                                          low_data(coef_low), low_data(intercept_low), threads == 0 ? 1 : threads);
        });
        PyRef ssr(vector_array(st.ssr));
        PyRef centred(vector_array(st.centered_tss));
        PyRef uncentred(vector_array(st.uncentered_tss));
        PyRef centred_ess(vector_array(st.centered_ess));
        PyRef uncentred_ess(vector_array(st.uncentered_ess));
        // Py_NewRef gives None an owned reference, so cov releases whichever object it holds in
        // the same way.
        PyRef cov(st.cov_unscaled.empty() ? Py_NewRef(Py_None) : square_array(st.cov_unscaled, st.k));
        // params is q by st.k, built from st.params in row order.
        const npy_intp dims[2] = {static_cast<npy_intp>(q), static_cast<npy_intp>(st.k)};
        void* data;
        PyRef params(new_array(2, dims, NPY_DOUBLE, &data));
        std::copy(st.params.begin(), st.params.end(), static_cast<double*>(data));
        PyRef relations(check(PyList_New(0)));
        for (const auto& relation : st.relations) {
            PyRef members(check(PyTuple_New(static_cast<Py_ssize_t>(relation.size()))));
            for (std::size_t i = 0; i < relation.size(); ++i) {
                // PyTuple_SET_ITEM takes over this reference, so index is not wrapped in a PyRef;
                // check throws before the slot is set when creation fails.
                PyObject* index = PyLong_FromSize_t(relation[i]);
                check(index);
                PyTuple_SET_ITEM(members.get(), static_cast<Py_ssize_t>(i), index);
            }
            check_status(PyList_Append(relations.get(), members.get()));
        }
        // Py_BuildValue's "O" adds its own references, so the PyRefs here drop theirs once the
        // tuple is built; the ninth item, weight_sum, becomes a Python float.
        return Py_BuildValue("(OOOOOOdOO)", ssr.get(), centred.get(), uncentred.get(), centred_ess.get(),
                             uncentred_ess.get(), cov.get(), st.weight_sum, params.get(), relations.get());
    });
}

PyObject* constant_column(PyObject*, PyObject* args) {
    PyObject* state;
    Py_ssize_t p;
    if (!PyArg_ParseTuple(args, "On:constant_column", &state, &p)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        // Checked before the cast, since a negative p would wrap to a huge size_t.
        if (p < 0) strassen::fault("p must be non-negative");
        const StateMoments held = from_state(state);
        std::ptrdiff_t column = -1;
        // column starts at -1 and is replaced by the engine's result, which is returned to Python
        // unchanged as an int.
        without_gil([&] { column = bravolin::constant_column(held.moments, static_cast<std::size_t>(p)); });
        return PyLong_FromSsize_t(column);
    });
}

PyObject* raw_gram(PyObject*, PyObject* args) {
    PyObject* state;
    Py_ssize_t k;
    if (!PyArg_ParseTuple(args, "On:raw_gram", &state, &k)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        const StateMoments held = from_state(state);
        const Moments& m = held.moments;
        // The returned array is k by k, so gram has to hold k * k values for square_array.
        if (k < 0) strassen::fault("k must be non-negative");
        std::vector<double> gram;
        without_gil([&] { gram = bravolin::raw_gram(m, static_cast<std::size_t>(k)); });
        return square_array(gram, static_cast<std::size_t>(k));
    });
}

PyObject* row_leverage(PyObject*, PyObject* args) {
    PyObject *x_obj, *b_obj, *w_obj;
    int fit_intercept;
    unsigned int threads;
    // Unlike the other bindings, threads is required here; the Rows are built from x and the
    // optional weights alone, with no y.
    if (!PyArg_ParseTuple(args, "OOpOI:row_leverage", &x_obj, &b_obj, &fit_intercept, &w_obj, &threads)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        PyRef x(reinterpret_cast<PyObject*>(float_array(x_obj, 2)));
        PyRef bread(check(PyArray_FROMANY(b_obj, NPY_DOUBLE, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
        // None means unweighted: w_raw stays null and w holds an owned None, so the weights array,
        // when there is one, lives as long as rows uses it.
        PyObject* w_raw = w_obj == Py_None ? nullptr : reinterpret_cast<PyObject*>(float_array(w_obj, 1));
        PyRef w(w_raw == nullptr ? Py_NewRef(Py_None) : w_raw);
        const Rows rows = rows_of(reinterpret_cast<PyArrayObject*>(x.get()), nullptr,
                                  w_raw == nullptr ? nullptr : reinterpret_cast<PyArrayObject*>(w_raw));
        auto* ba = reinterpret_cast<PyArrayObject*>(bread.get());
        // The bread matrix covers the p features plus one intercept column when fit_intercept is
        // set.
        const std::size_t k = rows.p + (fit_intercept ? 1 : 0);
        if (dim(ba, 0) != k || dim(ba, 1) != k) strassen::fault("the bread matrix does not match x");
        const auto n = static_cast<npy_intp>(rows.n);
        void* out;
        // The output is allocated with the GIL held and filled by row_leverage without it, one
        // value per row.
        PyRef result(new_array(1, &n, NPY_DOUBLE, &out));
        const auto* b = static_cast<const double*>(PyArray_DATA(ba));
        without_gil([&] {
            bravolin::row_leverage(rows, fit_intercept != 0, b, static_cast<double*>(out), threads == 0 ? 1 : threads);
        });
        // release hands the reference to the caller, so result does not drop it at scope exit.
        return result.release();
    });
}

namespace {

// Copies the array into a vector so the converted array can be freed when a goes out of scope; *k
// is set from the first dimension before the squareness check.
std::vector<double> square_values(PyObject* obj, std::size_t* k) {
    PyRef a(check(PyArray_FROMANY(obj, NPY_DOUBLE, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
    auto* aa = reinterpret_cast<PyArrayObject*>(a.get());
    *k = dim(aa, 0);
    if (dim(aa, 1) != *k) strassen::fault("not a square matrix");
    const auto* data = static_cast<const double*>(PyArray_DATA(aa));
    return std::vector<double>(data, data + *k * *k);
}

}  // namespace

PyObject* sandwich(PyObject*, PyObject* args) {
    PyObject *b_obj, *state;
    unsigned int threads = 1;
    if (!PyArg_ParseTuple(args, "OO|I:sandwich", &b_obj, &state, &threads)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        std::size_t k = 0;
        const std::vector<double> b = square_values(b_obj, &k);
        const StateMoments held = from_state(state);
        const Moments& m = held.moments;
        // The moments must have exactly one column more than the bread matrix has rows.
        if (m.columns != k + 1) strassen::fault("bread and middle differ in size");
        std::vector<double> cov;
        without_gil([&] { cov = bravolin::sandwich(b, m, 1, k, threads == 0 ? 1 : threads); });
        return square_array(cov, k);
    });
}

// The solve runs with the GIL held, as no without_gil wraps it.
PyObject* definite_solve(PyObject*, PyObject* args) {
    PyObject *a_obj, *v_obj;
    if (!PyArg_ParseTuple(args, "OO:definite_solve", &a_obj, &v_obj)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        std::size_t k = 0;
        const std::vector<double> a = square_values(a_obj, &k);
        PyRef v(check(PyArray_FROMANY(v_obj, NPY_DOUBLE, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
        auto* va = reinterpret_cast<PyArrayObject*>(v.get());
        // The right-hand side must have as many entries as the matrix has rows.
        if (dim(va, 0) != k) strassen::fault("the right-hand side does not match");
        const auto* data = static_cast<const double*>(PyArray_DATA(va));
        return vector_array(bravolin::definite_solve(a, std::vector<double>(data, data + k), k));
    });
}

PyObject* eigenvalues(PyObject*, PyObject* args) {
    PyObject* a_obj;
    if (!PyArg_ParseTuple(args, "O:eigenvalues", &a_obj)) return nullptr;
    return fault_barrier([&]() -> PyObject* {
        PyRef a(check(PyArray_FROMANY(a_obj, NPY_DOUBLE, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED)));
        auto* aa = reinterpret_cast<PyArrayObject*>(a.get());
        const std::size_t n = dim(aa, 0);
        if (dim(aa, 1) != n) strassen::fault("not a square matrix");
        const auto* data = static_cast<const double*>(PyArray_DATA(aa));
        std::vector<double> values(data, data + n * n);
        // values is moved into the call and replaced by its result, and the returned array takes
        // its length from that result.
        without_gil([&] { values = bravolin::eigenvalues(std::move(values), n); });
        return vector_array(values);
    });
}

}  // namespace bravolin::exact
