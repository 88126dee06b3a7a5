// The COM backend of the automation seam: late-bound dispatch through IDispatch.
#include "platform/automation.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cmath>
#include <cwctype>
#include <limits>
#include <map>
#include <mutex>

#include "platform/automation_internal.h"
#include "platform/win32_text.h"

namespace vl_platform::automation {

namespace {

std::string narrow_bstr(BSTR b) {
  return b ? win32::narrow(std::wstring_view(b, SysStringLen(b))) : std::string();
}

// The system's description of an HRESULT, without the trailing line break.
std::string describe_hresult(HRESULT hr) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                           nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = win32::narrow(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) {
    char hex[32];
    snprintf(hex, sizeof hex, "Automation error 0x%08lX.", static_cast<unsigned long>(hr));
    text = hex;
  }
  return text;
}

[[noreturn]] void fail(HRESULT hr) { throw AutomationError(describe_hresult(hr), hr); }

// Owns one reference to a COM interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {}  // adopts the reference
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& o) {
    if (this != &o) {
      if (o.p_) o.p_->AddRef();
      reset();
      p_ = o.p_;
    }
    return *this;
  }
  ~ComPtr() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// A VARIANT that clears itself.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

class ComObject;
Value from_variant(const VARIANT& v);
void to_variant(const Value& value, VARIANT& out);

class ComObject : public ObjectImpl {
 public:
  explicit ComObject(ComPtr<IDispatch> dispatch) : dispatch_(std::move(dispatch)) {}

  IDispatch* dispatch() const { return dispatch_.get(); }

  Value get(std::string_view member) override { return invoke(member, DISPATCH_PROPERTYGET, {}); }

  void put(std::string_view member, const Value& value) override {
    // An object is assigned by reference when the server asks for it; everything else by value.
    try {
      invoke(member, DISPATCH_PROPERTYPUT, {value});
    } catch (const AutomationError& e) {
      if (!value.is_object() || e.code() != DISP_E_MEMBERNOTFOUND) throw;
      invoke(member, DISPATCH_PROPERTYPUTREF, {value});
    }
  }

  Value call(std::string_view member, const List& args) override {
    return invoke(member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args);
  }

 private:
  DISPID lookup(std::string_view member) {
    std::wstring wide = win32::widen(member);
    std::wstring key = wide;
    for (auto& c : key) c = static_cast<wchar_t>(std::towlower(c));
    auto found = ids_.find(key);
    if (found != ids_.end()) return found->second;
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[1] = {wide.data()};
    HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) throw AutomationError(describe_hresult(hr) + " (" + std::string(member) + ")", hr);
    ids_.emplace(std::move(key), id);
    return id;
  }

  Value invoke(std::string_view member, WORD flags, const List& args) {
    DISPID id = lookup(member);
    // DISPPARAMS holds the arguments last first.
    std::vector<VARIANT> argv(args.size());
    for (auto& a : argv) VariantInit(&a);
    struct ClearAll {
      std::vector<VARIANT>& a;
      ~ClearAll() {
        for (auto& v : a) VariantClear(&v);
      }
    } clear{argv};
    for (size_t i = 0; i < args.size(); ++i) to_variant(args[i], argv[args.size() - 1 - i]);

    DISPPARAMS params{};
    params.cArgs = static_cast<UINT>(argv.size());
    params.rgvarg = argv.empty() ? nullptr : argv.data();
    DISPID put_id = DISPID_PROPERTYPUT;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      params.cNamedArgs = 1;
      params.rgdispidNamedArgs = &put_id;
    }
    Variant result;
    EXCEPINFO info{};
    UINT bad_arg = 0;
    HRESULT hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                   (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) ? nullptr
                                                                                               : &result.v,
                                   &info, &bad_arg);
    if (hr == DISP_E_EXCEPTION) {
      if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
      std::string text = narrow_bstr(info.bstrDescription);
      HRESULT code = info.scode != 0 ? info.scode : hr;
      SysFreeString(info.bstrDescription);
      SysFreeString(info.bstrSource);
      SysFreeString(info.bstrHelpFile);
      if (text.empty()) text = describe_hresult(code);
      throw AutomationError(text, code);
    }
    if (FAILED(hr)) fail(hr);
    return from_variant(result.v);
  }

  ComPtr<IDispatch> dispatch_;
  std::map<std::wstring, DISPID> ids_;
};

Value from_safearray(SAFEARRAY* array, VARTYPE element) {
  List out;
  if (array == nullptr) return out;
  if (SafeArrayGetDim(array) != 1) throw ConversionError("Expected a list, got a table of several dimensions.");
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(array, 1, &lo);
  SafeArrayGetUBound(array, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    Variant item;
    HRESULT hr;
    if (element == VT_VARIANT) {
      hr = SafeArrayGetElement(array, &i, &item.v);
    } else {
      // Elements of a typed array are read into a VARIANT of that type.
      item.v.vt = element;
      hr = SafeArrayGetElement(array, &i, &item.v.llVal);
      if (FAILED(hr)) item.v.vt = VT_EMPTY;
    }
    if (FAILED(hr)) fail(hr);
    out.push_back(from_variant(item.v));
  }
  return out;
}

Value from_variant(const VARIANT& in) {
  const VARIANT* v = &in;
  while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  VARTYPE vt = v->vt;
  if (vt & VT_ARRAY) {
    SAFEARRAY* a = (vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
    return from_safearray(a, static_cast<VARTYPE>(vt & VT_TYPEMASK));
  }
  if (vt & VT_BYREF) {
    Variant copy;
    HRESULT hr = VariantCopyInd(&copy.v, const_cast<VARIANT*>(v));
    if (FAILED(hr)) fail(hr);
    return from_variant(copy.v);
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return Value();
    case VT_ERROR: return Value();  // a missing optional answer
    case VT_BOOL: return Value(v->boolVal != VARIANT_FALSE);
    case VT_I1: return Value(static_cast<std::int64_t>(v->cVal));
    case VT_UI1: return Value(static_cast<std::int64_t>(v->bVal));
    case VT_I2: return Value(static_cast<std::int64_t>(v->iVal));
    case VT_UI2: return Value(static_cast<std::int64_t>(v->uiVal));
    case VT_I4: return Value(static_cast<std::int64_t>(v->lVal));
    case VT_UI4: return Value(static_cast<std::int64_t>(v->ulVal));
    case VT_INT: return Value(static_cast<std::int64_t>(v->intVal));
    case VT_UINT: return Value(static_cast<std::int64_t>(v->uintVal));
    case VT_I8: return Value(static_cast<std::int64_t>(v->llVal));
    case VT_UI8: return Value(static_cast<std::int64_t>(v->ullVal));
    case VT_R4: return Value(static_cast<double>(v->fltVal));
    case VT_R8: return Value(v->dblVal);
    case VT_BSTR: return Value(narrow_bstr(v->bstrVal));
    case VT_DISPATCH:
      if (v->pdispVal == nullptr) return Value();
      v->pdispVal->AddRef();
      return Value(Object(std::make_shared<ComObject>(ComPtr<IDispatch>(v->pdispVal))));
    case VT_UNKNOWN: {
      if (v->punkVal == nullptr) return Value();
      ComPtr<IDispatch> d;
      HRESULT hr = v->punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(d.out()));
      if (FAILED(hr)) fail(hr);
      return Value(Object(std::make_shared<ComObject>(d)));
    }
    default: {
      // Currency, decimals and dates are numbers to a script.
      Variant as_double;
      HRESULT hr = VariantChangeType(&as_double.v, const_cast<VARIANT*>(v), 0, VT_R8);
      if (FAILED(hr)) fail(hr);
      return Value(as_double.v.dblVal);
    }
  }
}

void to_variant(const Value& value, VARIANT& out) {
  VariantInit(&out);
  switch (value.kind()) {
    case Value::Kind::null: out.vt = VT_EMPTY; return;
    case Value::Kind::boolean:
      out.vt = VT_BOOL;
      out.boolVal = value.as_bool() ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    case Value::Kind::integer: {
      std::int64_t i = value.as_integer();
      // Automation servers expect 32-bit integers; larger ones travel as doubles.
      if (i >= std::numeric_limits<LONG>::min() && i <= std::numeric_limits<LONG>::max()) {
        out.vt = VT_I4;
        out.lVal = static_cast<LONG>(i);
      } else {
        out.vt = VT_R8;
        out.dblVal = static_cast<double>(i);
      }
      return;
    }
    case Value::Kind::real:
      out.vt = VT_R8;
      out.dblVal = value.as_real();
      return;
    case Value::Kind::text: {
      std::wstring w = win32::widen(value.as_text());
      out.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      if (out.bstrVal == nullptr) fail(E_OUTOFMEMORY);
      out.vt = VT_BSTR;
      return;
    }
    case Value::Kind::list: {
      const List& list = value.as_list();
      SAFEARRAYBOUND bound{static_cast<ULONG>(list.size()), 0};
      SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
      if (array == nullptr) fail(E_OUTOFMEMORY);
      for (LONG i = 0; i < static_cast<LONG>(list.size()); ++i) {
        Variant item;
        try {
          to_variant(list[static_cast<size_t>(i)], item.v);
        } catch (...) {
          SafeArrayDestroy(array);
          throw;
        }
        HRESULT hr = SafeArrayPutElement(array, &i, &item.v);  // copies the element
        if (FAILED(hr)) {
          SafeArrayDestroy(array);
          fail(hr);
        }
      }
      out.vt = VT_ARRAY | VT_VARIANT;
      out.parray = array;
      return;
    }
    case Value::Kind::object: {
      auto* com = dynamic_cast<ComObject*>(value.as_object().impl());
      if (com == nullptr) throw AutomationError("Only objects obtained from the automation server can be passed to it.");
      com->dispatch()->AddRef();
      out.vt = VT_DISPATCH;
      out.pdispVal = com->dispatch();
      return;
    }
  }
}

}  // namespace

void thread_init() {
  // Illustrator's objects are apartment-threaded: the worker lives in a single-threaded
  // apartment of its own for the life of the process, so the apartment is never left.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  internal::mark_thread_prepared();
}

Object create(std::string_view progid) {
  std::wstring wide = win32::widen(progid);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr)) fail(hr);
  // For a local server such as Illustrator, COM hands out the running instance's object, or
  // starts the application and waits until it has registered itself.
  ComPtr<IDispatch> dispatch;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, reinterpret_cast<void**>(dispatch.out()));
  if (FAILED(hr)) fail(hr);
  return Object(std::make_shared<ComObject>(dispatch));
}

}  // namespace vl_platform::automation
