// The user-mapping scan reads one attribute of every user record, so it is
// the hot loop of a login on a large user table. Plain ASCII values are
// stripped, lower-cased and compared on the string's own bytes; every other
// text goes through str's own strip and lower, so results are always those of
// Python's rules.
#include "quarvel/auth/user_scan.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quarvel {
namespace {

constexpr bool is_ascii_space(Py_UCS4 c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

std::uint64_t ascii_word(const Py_UCS1 *bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// ascii_lower of eight ASCII bytes at once: a byte's top bit is set by adding
// 0x3F where it is at least 'A' and by adding 0x25 where it is above 'Z'
// (no byte carries into the next, since ASCII bytes are below 0x80).
std::uint64_t lowered_ascii_word(const Py_UCS1 *bytes) {
    constexpr std::uint64_t top_bits = 0x8080808080808080ULL;
    const std::uint64_t word = ascii_word(bytes);
    const std::uint64_t upper = (word + 0x3F3F3F3F3F3F3F3FULL) & ~(word + 0x2525252525252525ULL) & top_bits;
    return word | (upper >> 2);
}

class UserMatcher {
  public:
    UserMatcher(py::object wanted, py::object attribute_name)
        : wanted_(std::move(wanted)), attribute_name_(std::move(attribute_name)) {
        wanted_is_exact_text_ = PyUnicode_CheckExact(wanted_.ptr()) && is_ready_text(wanted_.ptr());
        if (wanted_is_exact_text_ && PyUnicode_IS_ASCII(wanted_.ptr())) {
            wanted_ascii_ = PyUnicode_1BYTE_DATA(wanted_.ptr());
            wanted_length_ = PyUnicode_GET_LENGTH(wanted_.ptr());
        }
    }

    // Whether the normalised `value` of `user_id`'s record equals the wanted value.
    bool matches(PyObject *user_id, PyObject *value) const {
        if (!is_ready_text(value)) {
            raise_error(PyExc_TypeError, join_texts({py::str("Attribute "), attribute_name_, py::str(" of user "),
                                                     user_id, py::str(" is not text")}));
        }
        if (PyUnicode_IS_ASCII(value)) {
            if (wanted_is_exact_text_) {
                return matches_ascii(value);
            }
            return equals_wanted(lowered_ascii(value));
        }
        return equals_wanted(normalised_by_str_rules(value));
    }

    // The same answer for a value that can be decided on its own bytes,
    // without running any Python code; nothing for any other value.
    std::optional<bool> matches_by_bytes(PyObject *value) const {
        if (!wanted_is_exact_text_ || !PyUnicode_CheckExact(value) || !PyUnicode_IS_READY(value) ||
            !PyUnicode_IS_ASCII(value)) {
            return std::nullopt;
        }
        return matches_ascii(value);
    }

  private:
    // The ASCII text of `value` without Python's leading and trailing white space.
    static std::pair<const Py_UCS1 *, Py_ssize_t> stripped_ascii(PyObject *value) {
        const Py_UCS1 *text = PyUnicode_1BYTE_DATA(value);
        Py_ssize_t begin = 0;
        Py_ssize_t end = PyUnicode_GET_LENGTH(value);
        while (begin < end && is_ascii_space(text[begin])) {
            ++begin;
        }
        while (end > begin && is_ascii_space(text[end - 1])) {
            --end;
        }
        return {text + begin, end - begin};
    }

    // Eight bytes at a time, then byte by byte: one predictable test per word
    // instead of a loop that leaves at the first differing character.
    bool matches_ascii(PyObject *value) const {
        const auto [text, length] = stripped_ascii(value);
        if (wanted_ascii_ == nullptr || length != wanted_length_) {
            return false;
        }
        Py_ssize_t i = 0;
        for (; i + 8 <= length; i += 8) {
            if (lowered_ascii_word(text + i) != ascii_word(wanted_ascii_ + i)) {
                return false;
            }
        }
        for (; i < length; ++i) {
            if (ascii_lower(text[i]) != wanted_ascii_[i]) {
                return false;
            }
        }
        return true;
    }

    static py::object lowered_ascii(PyObject *value) {
        const auto [text, length] = stripped_ascii(value);
        py::object lowered = steal_or_throw(PyUnicode_New(length, 127));
        Py_UCS1 *target = PyUnicode_1BYTE_DATA(lowered.ptr());
        for (Py_ssize_t i = 0; i < length; ++i) {
            target[i] = static_cast<Py_UCS1>(ascii_lower(text[i]));
        }
        return lowered;
    }

    // str.strip and str.lower of the str type itself, so a subclass's
    // overrides play no part.
    static py::object normalised_by_str_rules(PyObject *value) {
        py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
        return call_method(str_type, "lower"_name, {call_method(str_type, "strip"_name, {value})});
    }

    // `normalised == wanted`, by the interpreter's comparison rules.
    bool equals_wanted(const py::object &normalised) const {
        if (wanted_is_exact_text_) {
            return PyUnicode_Compare(normalised.ptr(), wanted_.ptr()) == 0;
        }
        return is_equal(normalised, wanted_);
    }

    py::object wanted_;
    py::object attribute_name_;
    bool wanted_is_exact_text_ = false;
    const Py_UCS1 *wanted_ascii_ = nullptr;
    Py_ssize_t wanted_length_ = 0;
};

// Counts the users whose record matches and keeps the first of them.
class MatchedUsers {
  public:
    void add(PyObject *user_id) {
        if (count_++ == 0) {
            first_ = py::reinterpret_borrow<py::object>(user_id);
        }
    }

    py::object single_user_id() const {
        if (count_ == 0) {
            raise_value_error(py::str("User not found for the SAML response."));
        }
        if (count_ > 1) {
            raise_value_error(py::str("More than one user found for the SAML response."));
        }
        return first_;
    }

  private:
    Py_ssize_t count_ = 0;
    py::object first_;
};

py::object borrowed(PyObject *object) { return py::reinterpret_borrow<py::object>(object); }

#if PY_VERSION_HEX < 0x030B0000
// Before 3.11 an instance keeps its attributes in a dict of its own, so on a
// table larger than the caches every record read is a chain of misses, and
// every reference count touched is one more line written. Records of a plain
// class are therefore read straight from their attribute dict, without
// touching a reference count: that read runs no Python code, so nothing it
// borrows can go away meanwhile.
class PlainRecords {
  public:
    explicit PlainRecords(PyObject *attribute_name) : attribute_name_(attribute_name) {}

    // The attribute, borrowed, when `record` is an instance of the plain
    // class last learnt and its own dict holds it; nullptr for any other
    // record, which leaves it to the full attribute read.
    PyObject *attribute_of(PyObject *record) {
        PyTypeObject *type = Py_TYPE(record);
        if (reinterpret_cast<PyObject *>(type) != plain_type_.ptr() ||
            !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag != plain_version_) {
            return nullptr;
        }
        PyObject *dict = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(record) + type->tp_dictoffset);
        // A split table, which every instance of a class starts with, holds
        // text keys only: looking a text up in it compares no other object.
        if (dict == nullptr || !PyDict_CheckExact(dict)) {
            return nullptr;
        }
        auto *table = reinterpret_cast<PyDictObject *>(dict);
        if (table->ma_values == nullptr) {
            return nullptr;
        }
        // A split table's values are dense, in the order of its shared keys.
        if (table->ma_keys == shared_keys_ && keys_held()) {
            return shared_index_ < table->ma_used ? table->ma_values[shared_index_] : nullptr;
        }
        PyObject *value = PyDict_GetItemWithError(dict, attribute_name_);
        if (value == nullptr && PyErr_Occurred()) {
            throw_current_error();
        }
        learn_place(table, value);
        return value;
    }

    // Learns whether the class of `record`, held, is plain: the generic
    // attribute read, the dict at a fixed offset, and nothing of that name on
    // the class, which the dict would then not decide alone. Looking on the
    // class can run code (a key of its own there compared with the name), so
    // it is asked only while the record is held; the answer is kept while the
    // class's version tag says it is unchanged.
    void learn(PyObject *record, PyObject * /*value*/) {
        PyTypeObject *type = Py_TYPE(record);
        // Any other name could run code of its own when compared.
        if (!PyUnicode_CheckExact(attribute_name_) || type->tp_getattro != PyObject_GenericGetAttr ||
            type->tp_dictoffset <= 0 || _PyType_Lookup(type, attribute_name_) != nullptr ||
            !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
            return;
        }
        plain_type_ = borrowed(reinterpret_cast<PyObject *>(type));
        plain_version_ = type->tp_version_tag;
    }

  private:
    // Where the attribute sits among the shared keys of `table`, sought once
    // per scan by walking the table in order. Shared keys only ever grow at
    // their end, so the place holds for every table on them. `table` is held
    // to the end of the scan, and the keys live while it still has them, so
    // no other keys can take their address meanwhile. (Letting go of it
    // earlier could free it, and run code, in the midst of a read that must
    // run none.)
    void learn_place(PyDictObject *table, PyObject *value) {
        if (place_sought_) {
            return;
        }
        place_sought_ = true;
        Py_ssize_t position = 0;
        PyObject *key = nullptr;
        PyObject *entry_value = nullptr;
        while (value != nullptr && PyDict_Next(reinterpret_cast<PyObject *>(table), &position, &key, &entry_value)) {
            if (key == attribute_name_ && entry_value == value && table->ma_values[position - 1] == value) {
                place_table_ = borrowed(reinterpret_cast<PyObject *>(table));
                shared_keys_ = table->ma_keys;
                shared_index_ = position - 1;
                return;
            }
        }
    }

    // Whether the held table still has the shared keys (code run by a record
    // read, or another thread, can have given it keys of its own).
    bool keys_held() const { return reinterpret_cast<PyDictObject *>(place_table_.ptr())->ma_keys == shared_keys_; }

    PyObject *attribute_name_;
    py::object plain_type_;
    unsigned int plain_version_ = 0;
    bool place_sought_ = false;
    py::object place_table_;
    PyDictKeysObject *shared_keys_ = nullptr;
    Py_ssize_t shared_index_ = 0;
};
#elif PY_VERSION_HEX < 0x030C0000
// On 3.11 an instance of an ordinary class keeps its attributes as inline
// values, placed as its class's shared keys order them; the generic read
// looks the name up among those keys and takes the value at that place.
// Records of a plain class are read at the place directly, without a lookup
// or a reference count: that read runs no Python code, so nothing it borrows
// can go away meanwhile.
class PlainRecords {
  public:
    explicit PlainRecords(PyObject *attribute_name) : attribute_name_(attribute_name) {}

    // The attribute, borrowed, when `record` is an instance of the plain
    // class learnt and has its inline values; nullptr for any other record,
    // or when the attribute is not set, which leaves it to the full read.
    PyObject *attribute_of(PyObject *record) const {
        if (place_ < 0 || !is_learnt(Py_TYPE(record))) {
            return nullptr;
        }
        PyObject **values = inline_values(record);
        return values == nullptr ? nullptr : values[place_];
    }

    // Learns, from `value` just read from `record` (both held), the class and
    // the attribute's place among its inline values.
    void learn(PyObject *record, PyObject *value) {
        PyTypeObject *type = Py_TYPE(record);
        if (place_ >= 0 && is_learnt(type)) {
            return;
        }
        // Sought before anything can run code and move the value.
        const Py_ssize_t place = sole_place_of(record, value);
        if (place < 0) {
            return;
        }
        if (!is_learnt(type)) {
            if (!is_plain(type)) {
                return;
            }
            plain_type_ = borrowed(reinterpret_cast<PyObject *>(type));
            plain_version_ = type->tp_version_tag;
        }
        place_ = place;
    }

  private:
    // CPython 3.11's layout (its internal pycore_object.h and pycore_dict.h):
    // the inline values' pointer sits four words before the object (nullptr
    // once the instance has a dict instead); ahead of the values, byte -1 is
    // the size of that prefix, byte -2 how many are set, and the bytes before
    // it the places set, in the order they were set.
    static PyObject **inline_values(PyObject *record) {
        return *reinterpret_cast<PyObject ***>(reinterpret_cast<char *>(record) - 4 * sizeof(PyObject *));
    }

    // The one place among the inline values of `record` that holds `value`;
    // -1 when none or several do. The class's shared keys never drop or move
    // a key while the class lives, and it is held, so the place is that of
    // the attribute for every instance of it.
    static Py_ssize_t sole_place_of(PyObject *record, PyObject *value) {
        if (!PyType_HasFeature(Py_TYPE(record), Py_TPFLAGS_MANAGED_DICT)) {
            return -1;
        }
        PyObject **values = inline_values(record);
        if (values == nullptr) {
            return -1;
        }
        const auto *order = reinterpret_cast<const std::uint8_t *>(values) - 2;
        Py_ssize_t place = -1;
        for (int set = 1; set <= order[0]; ++set) {
            if (values[order[-set]] == value) {
                if (place >= 0) {
                    return -1;
                }
                place = order[-set];
            }
        }
        return place;
    }

    bool is_learnt(PyTypeObject *type) const {
        return reinterpret_cast<PyObject *>(type) == plain_type_.ptr() &&
               PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == plain_version_;
    }

    // The generic attribute read, inline values, and nothing of that name on
    // the class, which the values would then not decide alone. Looking on the
    // class can run code (a key of its own there compared with the name), so
    // it is asked only while the record is held; the answer is kept while
    // the class's version tag says it is unchanged.
    bool is_plain(PyTypeObject *type) const {
        // Any other name could run code of its own when compared.
        return PyUnicode_CheckExact(attribute_name_) && type->tp_getattro == PyObject_GenericGetAttr &&
               PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && _PyType_Lookup(type, attribute_name_) == nullptr &&
               PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
    }

    PyObject *attribute_name_;
    py::object plain_type_;
    unsigned int plain_version_ = 0;
    Py_ssize_t place_ = -1;
};
#else
// From 3.12 the layout of an instance's attributes differs from one version
// to the next; every record takes the generic read.
class PlainRecords {
  public:
    explicit PlainRecords(PyObject * /*attribute_name*/) {}
    PyObject *attribute_of(PyObject * /*record*/) const { return nullptr; }
    void learn(PyObject * /*record*/, PyObject * /*value*/) {}
};
#endif

#if PY_VERSION_HEX >= 0x030E0000
#error "the user scan tells a changed table by the dict's version tag, which CPython 3.14 no longer keeps"
#endif

// The dict's version tag, which CPython changes with every change of its
// entries (deprecated from 3.12, still kept by 3.12 and 3.13).
std::uint64_t version_of(PyObject *dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// A function of Python code that does nothing. Calling it enters the
// interpreter's loop, which looks, as between any two bytecodes, whether a
// thread has asked for the interpreter (one does after waiting its switch
// interval, 5 ms by default) and then hands it over; it also runs signal
// handlers, whose errors propagate. (Letting the interpreter go and taking it
// back would not do: the taking back counts as a switch, so the waiting
// thread never asks, and the scan takes it back before the waiter wakes.)
py::handle interpreter_checkpoint() {
    // Made under the interpreter lock, not behind a static's own guard: the
    // making runs bytecode, which can hand the interpreter to a thread that
    // would then wait on that guard.
    static PyObject *checkpoint = nullptr;
    if (checkpoint == nullptr) {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        py::object made = steal_or_throw(PyRun_String("lambda: None", Py_eval_input, scope.ptr(), scope.ptr()));
        if (checkpoint == nullptr) {
            checkpoint = made.release().ptr();  // lives as long as the process
        }
    }
    return checkpoint;
}

// How long the scan runs between two checkpoints: a thread that asks waits
// at most this beyond its switch interval, as it waits for Python code.
constexpr auto slice_length = std::chrono::microseconds(100);
// The clock is looked at every this many entries: well under a slice, at a
// cost of a few records' reads.
constexpr Py_ssize_t entries_between_clock_looks = 1024;

class Slices {
  public:
    // Whether this entry ends the slice.
    bool ends_slice() {
        if (++entries_ % entries_between_clock_looks != 0) {
            return false;
        }
        return std::chrono::steady_clock::now() - slice_start_ >= slice_length;
    }

    // Lets another thread run if one asks, then starts the next slice.
    void checkpoint() {
        call(interpreter_checkpoint());
        slice_start_ = std::chrono::steady_clock::now();
    }

  private:
    Py_ssize_t entries_ = 0;
    std::chrono::steady_clock::time_point slice_start_ = std::chrono::steady_clock::now();
};

// Passes over a table that changed under them before the scan reads a copy
// of it instead.
constexpr int passes_before_copy = 3;

// Whether a pass reads the table the caller gave, which a record read's code
// or another thread can change meanwhile, or the scan's own copy of it,
// which nothing else can reach.
enum class Table { shared, own_copy };

class UserScan {
  public:
    UserScan(py::object attribute_name, const UserMatcher &matcher)
        : attribute_name_(interned(std::move(attribute_name))), matcher_(matcher),
          plain_records_(attribute_name_.ptr()) {}

    // The matches of one consistent state of a dict: a pass that finds the
    // table changed under it starts again, and after a few such passes the
    // scan reads a copy, which nothing else can change.
    MatchedUsers run(py::handle users) {
        if (!PyDict_CheckExact(users.ptr())) {
            MatchedUsers matched;
            for (py::handle item : call_method(users, "items"_name)) {
                auto [user_id, user_config] = unpack_pair(item);
                match(user_id.ptr(), attribute_of(user_config.ptr()).ptr(), matched);
            }
            return matched;
        }
        for (int pass = 0; pass < passes_before_copy; ++pass) {
            if (std::optional<MatchedUsers> matched = scan_dict(users.ptr(), Table::shared)) {
                return std::move(*matched);
            }
        }
        py::object copy = steal_or_throw(PyDict_Copy(users.ptr()));
        return *scan_dict(copy.ptr(), Table::own_copy);
    }

  private:
    static py::object interned(py::object name) {
        if (!PyUnicode_CheckExact(name.ptr())) {
            return name;
        }
        PyObject *text = name.release().ptr();
        PyUnicode_InternInPlace(&text);  // steals and returns a reference
        return py::reinterpret_steal<py::object>(text);
    }

    // One pass over the dict's own entries; nothing when the table changed
    // under it. A record read can run arbitrary code, so each such pair is
    // held while it is visited, and the table's version looked at after it;
    // only a plain record, whose read runs none, is decided without either.
    // Between slices other threads run: nothing borrowed is kept across, and
    // the pass goes on only on an unchanged table, where its place still
    // holds.
    std::optional<MatchedUsers> scan_dict(PyObject *users, Table table) {
        const std::uint64_t version = version_of(users);
        auto changed = [&] { return table == Table::shared && version_of(users) != version; };
        MatchedUsers matched;
        Slices slices;
        Py_ssize_t position = 0;
        PyObject *user_id = nullptr;      // borrowed
        PyObject *user_config = nullptr;  // borrowed
        while (PyDict_Next(users, &position, &user_id, &user_config)) {
            if (auto matches = matches_plainly(user_config)) {
                if (*matches) {
                    matched.add(user_id);
                }
            } else {
                visit_held(user_id, user_config, matched);
                if (changed()) {
                    return std::nullopt;
                }
            }
            if (slices.ends_slice()) {
                slices.checkpoint();
                if (changed()) {
                    return std::nullopt;
                }
            }
        }
        return matched;
    }

    std::optional<bool> matches_plainly(PyObject *user_config) {
        PyObject *value = plain_records_.attribute_of(user_config);
        return value == nullptr ? std::nullopt : matcher_.matches_by_bytes(value);
    }

    void visit_held(PyObject *user_id, PyObject *user_config, MatchedUsers &matched) {
        py::object held_id = borrowed(user_id);
        py::object held_config = borrowed(user_config);
        py::object value = attribute_of(user_config);
        plain_records_.learn(user_config, value.ptr());
        match(user_id, value.ptr(), matched);
    }

    // The record's attribute by the full read; a record without it ends the scan.
    py::object attribute_of(PyObject *user_config) const {
        PyObject *value = PyObject_GetAttr(user_config, attribute_name_.ptr());
        if (value == nullptr) {
            py::error_already_set missing;
            if (!is_kind(missing, PyExc_AttributeError)) {
                throw missing;
            }
            raise_value_error(join_texts({py::str("Missing expected attribute "), attribute_name_,
                                          py::str(" in user config")}),
                              &missing);
        }
        return py::reinterpret_steal<py::object>(value);
    }

    void match(PyObject *user_id, PyObject *value, MatchedUsers &matched) const {
        if (matcher_.matches(user_id, value)) {
            matched.add(user_id);
        }
    }

    py::object attribute_name_;
    const UserMatcher &matcher_;
    PlainRecords plain_records_;
};

}  // namespace

py::object single_matching_user_id(py::handle users, py::object attribute_name, py::object wanted) {
    UserMatcher matcher(std::move(wanted), attribute_name);
    return UserScan(std::move(attribute_name), matcher).run(users).single_user_id();
}

}  // namespace quarvel
