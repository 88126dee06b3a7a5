// The automation seam: late-bound access to Illustrator's scripting objects.
//
// An Object is a handle to a scripting object that lives in the automation server. Its members
// are reached by name at the moment of use (get, put and call), and the server decides what a
// name means; letter case in member names is ignored. What comes back is a Value: null, a
// boolean, an integer, a double, a text (UTF-8), a list of values, or another Object. Callers
// convert every answer explicitly (to_double, to_int, to_text), because a late-bound server
// does not promise the representation of a number or a name.
//
// On Windows the backend is COM: create() looks the ProgID up, then lets COM attach to the
// running application or start it, and members are dispatched through IDispatch. Elsewhere
// create() hands the ProgID to a backend that a library installs with set_backend(); the
// simulated Illustrator does so when it is linked into a program.
//
// Threads: objects of this seam belong to the thread that created them, which must have called
// thread_init(). Debug builds assert both on every member access.
#pragma once

#include <cstdint>
#include <concepts>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vl_platform::automation {

// A failure reported by the automation server or by the platform's automation layer, carrying
// the platform's own description (COM's exception text or the system message of its error
// code). `code` is the COM HRESULT on Windows and 0 elsewhere.
class AutomationError : public std::runtime_error {
 public:
  explicit AutomationError(const std::string& description, std::int32_t code = 0)
      : std::runtime_error(description), code_(code) {}
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

// A value that does not convert to the kind a caller asked for: a text that is not a number,
// a null where a number was expected, a list that is too short.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value;
using List = std::vector<Value>;

// What a backend implements for each of its objects. Implementations report failures as
// AutomationError.
class ObjectImpl {
 public:
  virtual ~ObjectImpl() = default;
  virtual Value get(std::string_view member) = 0;
  virtual void put(std::string_view member, const Value& value) = 0;
  virtual Value call(std::string_view member, const List& args) = 0;
};

// A handle to a late-bound object; copies share the object. A default-constructed Object is
// empty and refuses every member access with AutomationError.
class Object {
 public:
  Object() = default;
  explicit Object(std::shared_ptr<ObjectImpl> impl);

  Value get(std::string_view member) const;
  void put(std::string_view member, const Value& value) const;
  Value call(std::string_view member, const List& args) const;
  // As call() with no arguments. It is an overload, not a default argument, because an empty
  // List cannot be made here, where Value is still incomplete.
  Value call(std::string_view member) const;

  explicit operator bool() const { return impl_ != nullptr; }
  // The backend's object, for backends that must recognise their own objects among arguments.
  ObjectImpl* impl() const { return impl_.get(); }

 private:
  void check_thread() const;

  std::shared_ptr<ObjectImpl> impl_;
  std::thread::id owner_ = std::this_thread::get_id();
};

// One late-bound value. Integers of every width are held as 64-bit integers; texts are UTF-8.
class Value {
 public:
  enum class Kind { null, boolean, integer, real, text, list, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_list() const { return kind() == Kind::list; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_text() const { return kind() == Kind::text; }
  bool is_number() const { return kind() == Kind::integer || kind() == Kind::real; }

  // Exact access: ConversionError when the value is of another kind.
  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_real() const;
  const std::string& as_text() const;
  const List& as_list() const;
  const Object& as_object() const;

  // Explicit conversions of an answer, in the manner of a script converting a late-bound value.
  // A double from an integer, a double, a boolean (0 or 1) or a text holding a decimal number
  // (blanks at both ends allowed); ConversionError for anything else.
  double to_double() const;
  // An integer from an integer, a boolean, a double (truncated toward zero; ConversionError
  // when it is not finite or out of range) or a text holding a whole decimal number.
  std::int64_t to_int() const;
  // A text from a text, a number in shortest decimal form (a double keeps at least one digit
  // after the point), a boolean ("true" or "false") or null (the empty text); ConversionError
  // for a list or an object.
  std::string to_text() const;
  // True for a value a script would count as false: null, false, 0, an empty text, an empty
  // list. An object is never falsy.
  bool is_falsy() const;

  // A short description for messages: the kind and, for scalars, the value.
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Object> v_;
};

inline Value Object::call(std::string_view member) const { return call(member, List{}); }

// Prepares the calling thread for automation calls (COM's single-threaded apartment on
// Windows). Call once, on the engine's worker thread, before any other call of this seam.
// Never throws; a failure shows up later as a failed connection.
void thread_init();

// True when the calling thread has called thread_init(). The bridge asserts it in debug builds.
bool thread_prepared();

// Creates a fresh object of the class registered under `progid` (for an application, COM
// attaches to the running instance or starts one). AutomationError when the ProgID is unknown
// or the server cannot be reached or started.
Object create(std::string_view progid);

#if !defined(_WIN32)
// The backend of create() where COM is absent. A null backend (the state when none was
// installed) makes create() fail as for an unknown ProgID. Installing replaces the previous one.
using Backend = Object (*)(std::string_view progid);
void set_backend(Backend backend);
#endif

}  // namespace vl_platform::automation
