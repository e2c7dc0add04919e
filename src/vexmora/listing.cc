#include "listing.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pyref.h"
#include "schedule.h"

namespace vexmora {
namespace {

constexpr const char* kSnapshotKeys[] = {
    "id",
    "name",
    "schedule",
    "enabled",
    "run_count",
    "error_count",
    "last_run_at",
    "next_run_at",
    "max_retries",
    "last_error",
    "retry_backoff",
    "timeout",
    "max_instances",
    "running",
    "coalesced_count",
    "timeout_count",
};
constexpr size_t kSnapshotKeyCount = std::size(kSnapshotKeys);

// The keys as interned strings, made once per process: a listing of many jobs would
// otherwise create and hash every key again for every job.
PyObject* const* snapshot_keys() {
  static PyObject* keys[kSnapshotKeyCount] = {};
  if (keys[kSnapshotKeyCount - 1] == nullptr) {
    for (size_t i = 0; i < kSnapshotKeyCount; ++i) {
      if (keys[i] == nullptr) keys[i] = PyUnicode_InternFromString(kSnapshotKeys[i]);
      if (keys[i] == nullptr) return nullptr;
    }
  }
  return keys;
}

// A dictionary of every key (values None), in the documented order, made once per process.
// Each snapshot dictionary starts as a copy of it: a copy gets a key table of its final size
// in one allocation, where sixteen insertions into an empty dictionary would grow (and free)
// three smaller tables on the way, for every job of every listing.
//
// The template is made from the attributes of an instance of a plain class, so that it is a
// dictionary that shares its key table with the class's instances. A copy of such a
// dictionary shares the table as well and allocates only its values: 136 bytes a job less
// from 3.11 on, about 400 on 3.10. It is still an ordinary dict to the caller; a key added to
// or deleted from one copy gives that copy a table of its own. Should an interpreter not share
// the table, the copies are simply full ones.
PyObject* make_snapshot_template(PyObject* const* keys) {
  PyRef cls = PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type),
                                                 "s(O){ss}", "_SnapshotTemplate",
                                                 reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                                 "__module__", "vexmora"));
  if (!cls) return nullptr;
  PyRef instance = PyRef::steal(PyObject_CallNoArgs(cls.get()));
  if (!instance) return nullptr;
  for (size_t i = 0; i < kSnapshotKeyCount; ++i) {
    if (PyObject_SetAttr(instance.get(), keys[i], Py_None) < 0) return nullptr;
  }
  PyRef attributes = PyRef::steal(PyObject_GenericGetDict(instance.get(), nullptr));
  if (!attributes) return nullptr;
  // A copy, so that the template never refers to the instance's own storage of its values.
  return PyDict_Copy(attributes.get());
}

PyObject* snapshot_template(PyObject* const* keys) {
  static PyObject* tmpl = nullptr;  // guarded by the interpreter lock; kept for the process
  if (tmpl == nullptr) tmpl = make_snapshot_template(keys);
  return tmpl;
}

// One object per recently seen value of one field, in a small direct-mapped table: a value
// already in its slot is a new reference to the same object; any other value is made and
// replaces the slot's. A field has few distinct values in a listing, so nearly every lookup
// hits; one that misses costs a hash and a comparison on top of making the object. Each field
// has a table of its own, so that common values of different fields never evict each other.
template <class Key, PyObject* (*Make)(const Key&)>
class ValueTable {
 public:
  PyObject* get(const Key& key, uint64_t hash) {
    // Fibonacci hashing: the top bits of the product depend on every bit of the hash, so
    // round numbers (whose low bits are all zero) spread over the slots too.
    Slot& slot = slots_[(hash * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
    if (slot.value && slot.key == key) return Py_NewRef(slot.value.get());
    PyObject* made = Make(key);
    if (made == nullptr) return nullptr;
    slot.key = key;
    slot.value = PyRef::borrow(made);
    return made;
  }

 private:
  static constexpr int kSlotBits = 4;
  struct Slot {
    Key key{};
    PyRef value;
  };
  std::array<Slot, size_t{1} << kSlotBits> slots_;
};

PyObject* make_text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* make_integer(const uint64_t& v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* make_float(const uint64_t& bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return PyFloat_FromDouble(v);
}

class TextTable {
 public:
  PyObject* get(const std::string& s) {
    return table_.get(s, std::hash<std::string_view>()(s));
  }
  PyObject* get(const std::optional<std::string>& s) { return s ? get(*s) : Py_NewRef(Py_None); }

 private:
  ValueTable<std::string, make_text> table_;
};

PyObject* make_unix_text(const UnixSeconds& s) { return make_text(s.text()); }

// Unix-second texts, made from the numbers only for values not already in the table.
class UnixTextTable {
 public:
  PyObject* get(const MaybeUnixSeconds& s) {
    if (!s) return Py_NewRef(Py_None);
    const auto bits = static_cast<unsigned __int128>(s->value);
    return table_.get(*s, static_cast<uint64_t>(bits) ^ static_cast<uint64_t>(bits >> 64));
  }

 private:
  ValueTable<UnixSeconds, make_unix_text> table_;
};

class IntegerTable {
 public:
  PyObject* get(uint64_t v) {
    // Small integers are the interpreter's own shared objects already; the ones met are
    // kept here, since asking the interpreter for one costs a call and its checks, and
    // most counters of most jobs are 0 or 1.
    if (v < kSmall) {
      if (!small_[v]) small_[v] = PyRef::steal(PyLong_FromUnsignedLongLong(v));
      return small_[v] ? Py_NewRef(small_[v].get()) : nullptr;
    }
    return table_.get(v, v);
  }

 private:
  static constexpr uint64_t kSmall = 8;
  std::array<PyRef, kSmall> small_;
  ValueTable<uint64_t, make_integer> table_;
};

class SecondsTable {
 public:
  PyObject* get(Duration d) {
    const double v = to_seconds(d);
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return table_.get(bits, bits);
  }
  PyObject* get(const std::optional<Duration>& d) { return d ? get(*d) : Py_NewRef(Py_None); }

 private:
  ValueTable<uint64_t, make_float> table_;
};

// Schedule texts. Jobs in a listing mostly share a few schedules, and runs of jobs share
// one: the text of the last interval or cron schedule is kept with what it was made from,
// so that such a run makes no text at all.
class ScheduleTexts {
 public:
  PyObject* get(const Schedule& schedule) {
    if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
      if (last_ && last_cron_ == nullptr && last_interval_ == interval->seconds) {
        return Py_NewRef(last_.get());
      }
      return remember(schedule, interval->seconds, nullptr);
    }
    if (const auto* cron = std::get_if<SharedCron>(&schedule)) {
      if (last_ && last_cron_ == cron->get()) return Py_NewRef(last_.get());
      return remember(schedule, 0, cron->get());
    }
    return texts_.get(display(schedule));
  }

 private:
  PyObject* remember(const Schedule& schedule, uint64_t interval, const CronSchedule* cron) {
    PyObject* text = texts_.get(display(schedule));
    if (text == nullptr) return nullptr;
    last_ = PyRef::borrow(text);
    last_interval_ = interval;  // never 0 for an interval: 0 goes with a cron schedule
    last_cron_ = cron;
    return text;
  }

  TextTable texts_;
  PyRef last_;
  uint64_t last_interval_ = 0;
  const CronSchedule* last_cron_ = nullptr;  // the records keep it alive while listed
};

// The shared values of one listing (see the header), a table per field. Lives as long as the
// listing is built; the objects it made stay with the dictionaries that hold them.
// A job's name, through the profile it shares with the jobs registered alike: the text of
// the last profile seen serves the jobs that follow with the same one, without hashing the
// name.
class NameTexts {
 public:
  PyObject* get(const JobRecord& r) {
    if (r.profile.get() != last_profile_ || !last_) {
      PyObject* text = texts_.get(r.name());
      if (text == nullptr) return nullptr;
      last_ = PyRef::borrow(text);
      last_profile_ = r.profile.get();
      return text;
    }
    return Py_NewRef(last_.get());
  }

 private:
  TextTable texts_;
  PyRef last_;
  const JobProfile* last_profile_ = nullptr;  // the records keep it alive while listed
};

struct SharedValues {
  NameTexts name;
  TextTable last_error;
  ScheduleTexts schedule;
  UnixTextTable last_run_at, next_run_at;
  IntegerTable run_count, error_count, max_retries, max_instances, running, coalesced_count,
      timeout_count;
  SecondsTable retry_backoff, timeout;
};

// One snapshot dictionary, keys in their documented order: a copy of `tmpl`, whose values
// are `in_place` (borrowed), with every other value stored. With `adopt`, its values become
// the new `in_place` (the caller makes a copy of the dictionary the new template).
PyRef job_dict(const JobRecord& r, PyObject* const* keys, PyObject* tmpl, PyObject** in_place,
               bool adopt, SharedValues& shared) {
  PyRef dict = PyRef::steal(PyDict_Copy(tmpl));
  if (!dict) return dict;
  PyObject* const values[kSnapshotKeyCount] = {
      job_id_text(r.id),  // every job's own: no use looking it up
      shared.name.get(r),
      shared.schedule.get(r.schedule),
      PyBool_FromLong(r.enabled),
      shared.run_count.get(r.run_count),
      shared.error_count.get(r.error_count),
      shared.last_run_at.get(r.last_run_at),
      shared.next_run_at.get(r.next_run_at),
      shared.max_retries.get(r.max_retries()),
      r.last_error ? shared.last_error.get(*r.last_error) : Py_NewRef(Py_None),
      shared.retry_backoff.get(r.retry_backoff()),
      shared.timeout.get(r.timeout()),
      shared.max_instances.get(r.max_instances()),
      shared.running.get(r.running),
      shared.coalesced_count.get(r.coalesced_count),
      shared.timeout_count.get(r.timeout_count),
  };
  bool ok = true;
  for (size_t i = 0; i < kSnapshotKeyCount; ++i) {
    if (ok && (values[i] == nullptr || (values[i] != in_place[i] &&
                                        PyDict_SetItem(dict.get(), keys[i], values[i]) < 0))) {
      ok = false;
    }
    // The dictionary holds the value now (or its template does): borrowed from here on.
    if (ok && adopt) in_place[i] = values[i];
    Py_XDECREF(values[i]);
  }
  if (!ok) return PyRef();
  // Every value is a str, int, float, bool or None, so the dictionary can be in no cycle;
  // the collector would find that out at its first pass over it and stop tracking it.
  // Untracked now, the dictionaries of a large listing cost the collector nothing at all
  // (with them tracked, a listing of a million jobs spent a third of its time in it). A
  // container stored into one later makes the interpreter track it again, up to 3.13: 3.14
  // no longer does, so there they stay tracked.
  if (python_minor_version() < 14) PyObject_GC_UnTrack(dict.get());
  return dict;
}

}  // namespace

PyObject* listing_from_snapshot(const Snapshot& records) {
  PyObject* const* keys = snapshot_keys();
  if (keys == nullptr) return nullptr;
  PyObject* tmpl = snapshot_template(keys);
  if (tmpl == nullptr) return nullptr;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  // Some 5 KiB of tables: from the heap, since the caller may be a thread with a small stack.
  const auto shared = std::make_unique<SharedValues>();
  // The first job's dictionary, copied, is the template of the others. Most fields of most
  // jobs have the first job's value, as the same object from the tables above, and a value
  // already in place needs no store: stores are most of a dictionary's cost.
  PyObject* in_place[kSnapshotKeyCount];
  std::fill(std::begin(in_place), std::end(in_place), Py_None);
  PyRef first_copy;
  for (size_t i = 0; i < records.size(); ++i) {
    PyRef dict = job_dict(records[i], keys, tmpl, in_place, i == 0, *shared);
    if (!dict) return nullptr;
    if (i == 0) {
      first_copy = PyRef::steal(PyDict_Copy(dict.get()));
      if (!first_copy) return nullptr;
      tmpl = first_copy.get();
    }
    list_fill(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

}  // namespace vexmora
