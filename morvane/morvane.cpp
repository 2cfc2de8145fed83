// Scoring functions for Maslow needs and Big Five trait profiles, built against the stable ABI.

// Everything used here has been in the stable ABI since its first release, so the build targets
// that version and the one binary imports into every later CPython 3.
#define Py_LIMITED_API 0x03020000
#include <Python.h>

#include <cmath>

// Fixed lengths of the lists the functions accept.
constexpr Py_ssize_t kMaslowCount = 6;
constexpr Py_ssize_t kTraitCount = 5;

// The dot product exists once, outside both of its callers: were it inlined, each caller could
// order an addition's operands its own way, and a NaN sum would then carry different sign bits
// in the batch and the single function.
#if defined(__GNUC__) && !defined(__clang__)
#define MORVANE_SHARED_CODE __attribute__((noipa))
#elif defined(__GNUC__)
#define MORVANE_SHARED_CODE __attribute__((noinline))
#elif defined(_MSC_VER)
#define MORVANE_SHARED_CODE __declspec(noinline)
#else
#define MORVANE_SHARED_CODE
#endif

// The divisor is the literal 2.236, not the square root of 5, so that a distance of exactly
// 2.236 already scores 0.
constexpr double kMaxTraitDistance = 2.236;

// Whether item passes the element test. The exact type is compared first: it is what callers
// pass, and it spares the call that the subtype test makes.
static inline bool is_float(PyObject* item) {
  return Py_TYPE(item) == &PyFloat_Type || PyFloat_Check(item);
}

// Whether row is a list or a list subclass; the exact type spares the call for its flags.
static inline bool is_list(PyObject* row) {
  return Py_TYPE(row) == &PyList_Type || PyList_Check(row);
}

// The sum of the six products m[i] * t[i], added in index order from +0.0.
MORVANE_SHARED_CODE static double dot_product(const double* m, const double* t) {
  double score = 0.0;
  for (Py_ssize_t i = 0; i < kMaslowCount; ++i) score += m[i] * t[i];
  return score;
}

// Returns the six weights divided by their sum when it is positive, else the six as given.
static PyObject* morvane_normalize_weights(PyObject* /*module*/, PyObject* args) {
  PyObject* weights;
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &weights)) return nullptr;
  if (PyList_Size(weights) != kMaslowCount) {
    PyErr_SetString(PyExc_ValueError, "weights must have exactly 6 elements");
    return nullptr;
  }
  double w[kMaslowCount];
  for (Py_ssize_t i = 0; i < kMaslowCount; ++i) {
    PyObject* item = PyList_GetItem(weights, i);
    if (!is_float(item)) {
      PyErr_SetString(PyExc_TypeError, "all weights must be floats");
      return nullptr;
    }
    w[i] = PyFloat_AsDouble(item);
  }
  double sum = 0.0;
  for (double value : w) sum += value;
  // A zero, negative or NaN sum leaves the weights as they are.
  if (sum > 0.0) {
    for (double& value : w) value /= sum;
  }
  PyObject* result = PyList_New(kMaslowCount);
  if (result == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < kMaslowCount; ++i) {
    PyObject* number = PyFloat_FromDouble(w[i]);
    if (number == nullptr) {
      Py_DECREF(result);
      return nullptr;
    }
    PyList_SetItem(result, i, number);
  }
  return result;
}

// Returns 1 minus the Euclidean distance of two five-value profiles over 2.236, clamped below at 0.
static PyObject* morvane_calculate_similarity(PyObject* /*module*/, PyObject* args) {
  PyObject* trait1;
  PyObject* trait2;
  if (!PyArg_ParseTuple(args, "O!O!", &PyList_Type, &trait1, &PyList_Type, &trait2)) {
    return nullptr;
  }
  if (PyList_Size(trait1) != kTraitCount || PyList_Size(trait2) != kTraitCount) {
    PyErr_SetString(PyExc_ValueError, "traits must have exactly 5 elements");
    return nullptr;
  }
  double a[kTraitCount];
  double b[kTraitCount];
  for (Py_ssize_t i = 0; i < kTraitCount; ++i) {
    PyObject* left = PyList_GetItem(trait1, i);
    if (!is_float(left)) {
      PyErr_SetString(PyExc_TypeError, "all trait values must be floats");
      return nullptr;
    }
    a[i] = PyFloat_AsDouble(left);
    PyObject* right = PyList_GetItem(trait2, i);
    if (!is_float(right)) {
      PyErr_SetString(PyExc_TypeError, "all trait values must be floats");
      return nullptr;
    }
    b[i] = PyFloat_AsDouble(right);
  }
  double squares = 0.0;
  for (Py_ssize_t i = 0; i < kTraitCount; ++i) {
    double difference = a[i] - b[i];
    squares += difference * difference;
  }
  double similarity = 1.0 - std::sqrt(squares) / kMaxTraitDistance;
  // NaN fails the comparison and is passed on as NaN.
  if (similarity < 0.0) similarity = 0.0;
  return PyFloat_FromDouble(similarity);
}

// Returns the dot product of the six Maslow weights with the six intent weights.
static PyObject* morvane_compute_maslow_priority(PyObject* /*module*/, PyObject* args) {
  PyObject* maslow;
  PyObject* intent;
  if (!PyArg_ParseTuple(args, "O!O!", &PyList_Type, &maslow, &PyList_Type, &intent)) {
    return nullptr;
  }
  if (PyList_Size(maslow) != kMaslowCount || PyList_Size(intent) != kMaslowCount) {
    PyErr_SetString(PyExc_ValueError, "weights must have exactly 6 elements");
    return nullptr;
  }
  double m[kMaslowCount];
  double t[kMaslowCount];
  for (Py_ssize_t i = 0; i < kMaslowCount; ++i) {
    PyObject* weight = PyList_GetItem(maslow, i);
    if (!is_float(weight)) {
      PyErr_SetString(PyExc_TypeError, "all maslow weights must be floats");
      return nullptr;
    }
    m[i] = PyFloat_AsDouble(weight);
    PyObject* intent_weight = PyList_GetItem(intent, i);
    if (!is_float(intent_weight)) {
      PyErr_SetString(PyExc_TypeError, "all intent weights must be floats");
      return nullptr;
    }
    t[i] = PyFloat_AsDouble(intent_weight);
  }
  return PyFloat_FromDouble(dot_product(m, t));
}

// Returns the list of Maslow priority scores of every six-value row of intents, or nothing at all.
static PyObject* morvane_compute_all_scores(PyObject* /*module*/, PyObject* args) {
  PyObject* maslow;
  PyObject* intents;
  if (!PyArg_ParseTuple(args, "O!O!", &PyList_Type, &maslow, &PyList_Type, &intents)) {
    return nullptr;
  }
  if (PyList_Size(maslow) != kMaslowCount) {
    PyErr_SetString(PyExc_ValueError, "maslow weights must have exactly 6 elements");
    return nullptr;
  }
  double m[kMaslowCount];
  for (Py_ssize_t i = 0; i < kMaslowCount; ++i) {
    PyObject* weight = PyList_GetItem(maslow, i);
    if (!is_float(weight)) {
      PyErr_SetString(PyExc_TypeError, "all maslow weights must be floats");
      return nullptr;
    }
    m[i] = PyFloat_AsDouble(weight);
  }
  Py_ssize_t count = PyList_Size(intents);
  PyObject* result = PyList_New(count);
  if (result == nullptr || count == 0) return result;
  for (Py_ssize_t j = 0; j < count; ++j) {
    // Creating the result list may run a collection whose finalizers shorten intents; the
    // missing row then fails with the interpreter's IndexError instead of being dereferenced.
    PyObject* row = PyList_GetItem(intents, j);
    if (row == nullptr) goto fail;
    if (!is_list(row)) {
      PyErr_SetString(PyExc_TypeError, "intent_weights_list must contain only lists");
      goto fail;
    }
    if (PyList_Size(row) != kMaslowCount) {
      PyErr_SetString(PyExc_ValueError, "each intent must have exactly 6 elements");
      goto fail;
    }
    // All six are read before any arithmetic, so the calls are not interleaved with it, and
    // the sum is the single function's own.
    double t[kMaslowCount];
    for (Py_ssize_t i = 0; i < kMaslowCount; ++i) {
      PyObject* intent_weight = PyList_GetItem(row, i);
      if (!is_float(intent_weight)) {
        PyErr_SetString(PyExc_TypeError, "all intent weights must be floats");
        goto fail;
      }
      t[i] = PyFloat_AsDouble(intent_weight);
    }
    PyObject* number = PyFloat_FromDouble(dot_product(m, t));
    if (number == nullptr) goto fail;
    PyList_SetItem(result, j, number);
  }
  return result;

fail:
  // Rows scored before the failure are dropped with the list.
  Py_DECREF(result);
  return nullptr;
}

static PyMethodDef MorvaneMethods[] = {
    {"normalize_weights", morvane_normalize_weights, METH_VARARGS,
     "Normalize Maslow weights to sum to 1.0"},
    {"calculate_similarity", morvane_calculate_similarity, METH_VARARGS,
     "Calculate similarity between two Big Five trait profiles"},
    {"compute_maslow_priority", morvane_compute_maslow_priority, METH_VARARGS,
     "Compute Maslow priority score from weights"},
    {"compute_all_scores", morvane_compute_all_scores, METH_VARARGS,
     "Batch compute priority scores for multiple intents"},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef morvanemodule = {
    PyModuleDef_HEAD_INIT,
    "morvane",
    "Core algorithms for Tessarine\n"
    "\n"
    "Functions:\n"
    "  normalize_weights(weights) -> list\n"
    "  calculate_similarity(trait1, trait2) -> float\n"
    "  compute_maslow_priority(maslow, intent) -> float\n"
    "  compute_all_scores(maslow, intents) -> list\n",
    -1,
    MorvaneMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module's one exported symbol, declared as every function with external linkage is.
PyMODINIT_FUNC PyInit_morvane(void);

PyMODINIT_FUNC PyInit_morvane(void) {
  return PyModule_Create2(&morvanemodule, PYTHON_ABI_VERSION);
}
