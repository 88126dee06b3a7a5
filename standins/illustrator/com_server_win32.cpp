// The simulated Illustrator as an in-process COM server, so that tests on Windows drive the
// automation seam's COM backend itself: CLSIDFromProgID finds the three ProgIDs under the
// user's classes, CoCreateInstance reaches the class objects registered here, and every member
// access travels through GetIDsOfNames and Invoke with VARIANT arguments, SAFEARRAYs and
// EXCEPINFO texts, exactly as it would to Illustrator.
//
// The server keeps its own VARIANT conversions, written independently of the client's, so that
// a mistake on one side is not mirrored on the other.
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32_text.h"
#include "standins/illustrator/sim.h"

namespace sim_illustrator {

namespace {

namespace automation = vl_platform::automation;
using automation::AutomationError;
using automation::List;
using automation::Object;
using automation::Value;

// {5E0F4A8C-7B1D-4C62-9F3E-8A2D6C1B4E01} and neighbours: identities of this simulator only.
const CLSID kApplicationClsid = {0x5e0f4a8c, 0x7b1d, 0x4c62, {0x9f, 0x3e, 0x8a, 0x2d, 0x6c, 0x1b, 0x4e, 0x01}};
const CLSID kOptionsClsid = {0x5e0f4a8c, 0x7b1d, 0x4c62, {0x9f, 0x3e, 0x8a, 0x2d, 0x6c, 0x1b, 0x4e, 0x02}};
const CLSID kColorClsid = {0x5e0f4a8c, 0x7b1d, 0x4c62, {0x9f, 0x3e, 0x8a, 0x2d, 0x6c, 0x1b, 0x4e, 0x03}};
// The interface by which the server recognises its own objects among arguments.
const IID kSimObjectIid = {0x5e0f4a8c, 0x7b1d, 0x4c62, {0x9f, 0x3e, 0x8a, 0x2d, 0x6c, 0x1b, 0x4e, 0x10}};

struct ClassEntry {
  const wchar_t* progid;
  const wchar_t* clsid_text;
  const CLSID* clsid;
};
const ClassEntry kClasses[] = {
    {L"Illustrator.Application", L"{5E0F4A8C-7B1D-4C62-9F3E-8A2D6C1B4E01}", &kApplicationClsid},
    {L"Illustrator.ImageCaptureOptions", L"{5E0F4A8C-7B1D-4C62-9F3E-8A2D6C1B4E02}", &kOptionsClsid},
    {L"Illustrator.RGBColor", L"{5E0F4A8C-7B1D-4C62-9F3E-8A2D6C1B4E03}", &kColorClsid},
};

using vl_platform::win32::narrow;
using vl_platform::win32::widen;

// Member names get process-wide DISPIDs, one per name whatever its letter case.
class NameTable {
 public:
  DISPID id_for(const std::wstring& name) {
    std::wstring key = name;
    for (auto& c : key) c = static_cast<wchar_t>(std::towlower(c));
    std::lock_guard<std::mutex> hold(mu_);
    auto f = ids_.find(key);
    if (f != ids_.end()) return f->second;
    DISPID id = static_cast<DISPID>(1000 + names_.size());
    ids_.emplace(key, id);
    names_.push_back(narrow(name));
    return id;
  }
  bool name_of(DISPID id, std::string& out) {
    std::lock_guard<std::mutex> hold(mu_);
    if (id < 1000 || static_cast<size_t>(id - 1000) >= names_.size()) return false;
    out = names_[static_cast<size_t>(id - 1000)];
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::wstring, DISPID> ids_;
  std::vector<std::string> names_;
};

NameTable& names() {
  static NameTable t;
  return t;
}

class SimDispatch;
Value value_of(const VARIANT& v);
HRESULT put_variant(const Value& value, VARIANT* out);

class SimDispatch final : public IDispatch {
 public:
  explicit SimDispatch(Object object) : object_(std::move(object)) {}
  const Object& object() const { return object_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, kSimObjectIid)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names_in, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) ids[i] = names().id_for(names_in[i]);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* info, UINT* bad_arg) override {
    std::string member;
    if (!names().name_of(id, member)) return DISP_E_MEMBERNOTFOUND;
    List args;
    UINT positional = params ? params->cArgs - params->cNamedArgs : 0;
    bool putting = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    try {
      if (putting) {
        if (params == nullptr || params->cArgs < 1) return DISP_E_BADPARAMCOUNT;
        object_.put(member, value_of(params->rgvarg[0]));
        return S_OK;
      }
      for (UINT i = 0; i < positional; ++i) args.push_back(value_of(params->rgvarg[params->cArgs - 1 - i]));
      Value answer;
      if (flags & DISPATCH_METHOD) {
        answer = object_.call(member, args);
      } else {
        answer = args.empty() ? object_.get(member) : object_.call(member, args);
      }
      if (result != nullptr) return put_variant(answer, result);
      return S_OK;
    } catch (const AutomationError& e) {
      return exception(info, e.what(), e.code());
    } catch (const std::exception& e) {
      if (bad_arg) *bad_arg = 0;
      return exception(info, e.what(), 0);
    }
  }

 private:
  static HRESULT exception(EXCEPINFO* info, const std::string& text, std::int32_t code) {
    if (info != nullptr) {
      std::memset(info, 0, sizeof *info);
      info->bstrSource = SysAllocString(L"Adobe Illustrator");
      std::wstring w = widen(text);
      info->bstrDescription = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      info->scode = code != 0 ? code : E_FAIL;
    }
    return DISP_E_EXCEPTION;
  }

  LONG refs_ = 1;
  Object object_;
};

Value value_of(const VARIANT& in) {
  const VARIANT* v = &in;
  while (v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
  if (v->vt == (VT_ARRAY | VT_VARIANT)) {
    SAFEARRAY* a = v->parray;
    List out;
    if (a == nullptr) return Value(out);
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
      VARIANT item;
      VariantInit(&item);
      SafeArrayGetElement(a, &i, &item);
      out.push_back(value_of(item));
      VariantClear(&item);
    }
    return Value(out);
  }
  switch (v->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR: return Value();
    case VT_BOOL: return Value(v->boolVal != VARIANT_FALSE);
    case VT_I2: return Value(static_cast<std::int64_t>(v->iVal));
    case VT_I4: return Value(static_cast<std::int64_t>(v->lVal));
    case VT_INT: return Value(static_cast<std::int64_t>(v->intVal));
    case VT_I8: return Value(static_cast<std::int64_t>(v->llVal));
    case VT_R4: return Value(static_cast<double>(v->fltVal));
    case VT_R8: return Value(v->dblVal);
    case VT_BSTR: return Value(narrow(std::wstring_view(v->bstrVal, v->bstrVal ? SysStringLen(v->bstrVal) : 0)));
    case VT_DISPATCH: {
      if (v->pdispVal == nullptr) return Value();
      SimDispatch* own = nullptr;
      if (FAILED(v->pdispVal->QueryInterface(kSimObjectIid, reinterpret_cast<void**>(&own))))
        throw AutomationError("Type mismatch.", static_cast<std::int32_t>(DISP_E_TYPEMISMATCH));
      Object o = own->object();
      own->Release();
      return Value(o);
    }
    default: throw AutomationError("Type mismatch.", static_cast<std::int32_t>(DISP_E_TYPEMISMATCH));
  }
}

HRESULT put_variant(const Value& value, VARIANT* out) {
  VariantInit(out);
  switch (value.kind()) {
    case Value::Kind::null: return S_OK;
    case Value::Kind::boolean:
      out->vt = VT_BOOL;
      out->boolVal = value.as_bool() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case Value::Kind::integer: {
      std::int64_t i = value.as_integer();
      if (i >= std::numeric_limits<LONG>::min() && i <= std::numeric_limits<LONG>::max()) {
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(i);
      } else {
        out->vt = VT_R8;
        out->dblVal = static_cast<double>(i);
      }
      return S_OK;
    }
    case Value::Kind::real:
      out->vt = VT_R8;
      out->dblVal = value.as_real();
      return S_OK;
    case Value::Kind::text: {
      std::wstring w = widen(value.as_text());
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      return S_OK;
    }
    case Value::Kind::list: {
      const List& l = value.as_list();
      SAFEARRAYBOUND bound{static_cast<ULONG>(l.size()), 0};
      SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 1, &bound);
      for (LONG i = 0; i < static_cast<LONG>(l.size()); ++i) {
        VARIANT item;
        put_variant(l[static_cast<size_t>(i)], &item);
        SafeArrayPutElement(a, &i, &item);
        VariantClear(&item);
      }
      out->vt = VT_ARRAY | VT_VARIANT;
      out->parray = a;
      return S_OK;
    }
    case Value::Kind::object:
      out->vt = VT_DISPATCH;
      out->pdispVal = new SimDispatch(value.as_object());
      return S_OK;
  }
  return E_FAIL;
}

class SimFactory final : public IClassFactory {
 public:
  explicit SimFactory(std::string progid) : progid_(std::move(progid)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    try {
      auto* d = new SimDispatch(sim_illustrator::create(progid_));
      HRESULT hr = d->QueryInterface(riid, ppv);
      d->Release();
      return hr;
    } catch (const AutomationError& e) {
      // The application cannot start: COM reports it as a failed activation.
      return e.code() != 0 ? e.code() : CO_E_SERVER_EXEC_FAILURE;
    } catch (...) {
      return CO_E_SERVER_EXEC_FAILURE;
    }
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  LONG refs_ = 1;
  std::string progid_;
};

std::mutex g_mu;
std::vector<DWORD> g_cookies;

// The ProgIDs are registered for the current user and, where the registry view of the classes
// does not merge the user's classes in (wine's), under the classes root as well. No server
// path is registered: only a process that installed the simulator can create its objects, and
// in any other the ProgIDs are known but the class is not registered.
struct ClassRoot {
  HKEY root;
  const wchar_t* prefix;
};
const ClassRoot kRoots[] = {{HKEY_CURRENT_USER, L"Software\\Classes\\"}, {HKEY_CLASSES_ROOT, L""}};

void register_progid(const ClassRoot& r, const ClassEntry& c) {
  HKEY key = nullptr;
  std::wstring path = std::wstring(r.prefix) + c.progid + L"\\CLSID";
  if (RegCreateKeyExW(r.root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) return;
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.clsid_text),
                 static_cast<DWORD>((wcslen(c.clsid_text) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

}  // namespace

void install() {
  std::lock_guard<std::mutex> hold(g_mu);
  if (!g_cookies.empty()) return;
  for (const auto& c : kClasses) {
    // The same values in every process, so test programs running side by side in one prefix
    // never disturb each other; they are never removed.
    for (const auto& r : kRoots) register_progid(r, c);
    std::string progid = narrow(c.progid);
    auto* factory = new SimFactory(progid);
    DWORD cookie = 0;
    // In-process only: another test program's simulator must never answer this one's calls.
    if (SUCCEEDED(CoRegisterClassObject(*c.clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
      g_cookies.push_back(cookie);
    factory->Release();
  }
}

void uninstall() {
  std::lock_guard<std::mutex> hold(g_mu);
  for (DWORD cookie : g_cookies) CoRevokeClassObject(cookie);
  g_cookies.clear();
}

}  // namespace sim_illustrator
