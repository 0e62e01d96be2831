#pragma once

// Automation objects written by hand for the Windows test programs (the test
// script host and the stand-in PowerPoint): IDispatch over a small table of
// member names, the argument and result conversions the members need, and
// raised errors as script engines see them (DISP_E_EXCEPTION with a text).

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cmath>
#include <cwctype>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kesta::automation {

// An error raised by a member: the HRESULT, the text the script sees, and the
// source named in the exception information.
struct Raised {
  HRESULT code;
  std::wstring text;
  std::wstring source;
};

// An argument that cannot be taken: reported as the bare HRESULT with the
// index of the argument, as a type library's Invoke does.
struct Refused {
  HRESULT code;
  UINT argument;
};

struct Member {
  const wchar_t* name;
  DISPID id;
};

inline bool same_name(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::towlower(*a) != std::towlower(*b)) return false;
  }
  return *a == *b;
}

inline BSTR to_bstr(const std::wstring& text) { return SysAllocStringLen(text.data(), UINT(text.size())); }

// The arguments of one call, in the order the script wrote them.
class Arguments {
 public:
  explicit Arguments(DISPPARAMS* params) : params_(params) {}

  UINT count() const { return params_ ? params_->cArgs : 0; }
  DISPPARAMS* params() const { return params_; }

  // The value assigned by a property put.
  const VARIANT& assigned() const { return at(0); }

  // Argument `index` (from 0, in the script's order).
  const VARIANT& at(UINT index) const {
    if (index >= count()) throw Refused{DISP_E_PARAMNOTFOUND, index};
    return params_->rgvarg[count() - 1 - index];
  }

  bool has(UINT index) const {
    if (index >= count()) return false;
    const VARIANT& value = at(index);
    return !(value.vt == VT_ERROR && value.scode == DISP_E_PARAMNOTFOUND) && value.vt != VT_EMPTY;
  }

  // A whole number, as a Long parameter takes it. A number that is no
  // number (NaN) is refused: Wine's conversion would make it 2147483647.
  long integer(UINT index) const { return integer_of(at(index), index); }

  std::wstring text(UINT index) const {
    VARIANT converted;
    VariantInit(&converted);
    if (FAILED(VariantChangeType(&converted, const_cast<VARIANT*>(&at(index)), 0, VT_BSTR))) {
      throw Refused{DISP_E_TYPEMISMATCH, index};
    }
    std::wstring result(converted.bstrVal, SysStringLen(converted.bstrVal));
    VariantClear(&converted);
    return result;
  }

  static long integer_of(const VARIANT& value, UINT index) {
    const VARIANT* source = &value;
    if (source->vt == (VT_BYREF | VT_VARIANT)) source = source->pvarVal;
    if ((source->vt == VT_R8 && std::isnan(source->dblVal)) || (source->vt == VT_R4 && std::isnan(source->fltVal))) {
      throw Refused{DISP_E_TYPEMISMATCH, index};
    }
    VARIANT converted;
    VariantInit(&converted);
    HRESULT result = VariantChangeType(&converted, const_cast<VARIANT*>(source), 0, VT_I4);
    if (FAILED(result)) throw Refused{result == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH, index};
    return converted.lVal;
  }

 private:
  DISPPARAMS* params_;
};

// Results of a call.
inline void put_integer(VARIANT* result, long value) {
  if (!result) return;
  result->vt = VT_I4;
  result->lVal = value;
}

inline void put_boolean(VARIANT* result, bool value) {
  if (!result) return;
  result->vt = VT_BOOL;
  result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

inline void put_text(VARIANT* result, const std::wstring& value) {
  if (!result) return;
  result->vt = VT_BSTR;
  result->bstrVal = to_bstr(value);
}

// Hands `object` (a fresh reference) to the caller.
inline void put_object(VARIANT* result, IDispatch* object) {
  if (!result) {
    object->Release();
    return;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = object;
}

// Reference counting and QueryInterface for an object implementing `Interface`
// (besides IUnknown).
template <class Interface>
class Counted : public Interface {
 public:
  virtual ~Counted() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// The kinds of access a call asks for.
enum class Access { Get, Put, Call };

// An IDispatch whose members are named in a table; `invoke` serves them.
// Raised and Refused thrown by a member become the call's error.
class Object : public Counted<IDispatch> {
 public:
  explicit Object(std::initializer_list<Member> members) : members_(members) {}

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    HRESULT result = S_OK;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count == 0) return S_OK;
    for (const Member& member : members_) {
      if (same_name(member.name, names[0])) {
        ids[0] = member.id;
        break;
      }
    }
    if (ids[0] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
    if (count > 1) result = DISP_E_UNKNOWNNAME;  // no named arguments
    return result;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* argument_error) override {
    if (result) VariantInit(result);
    Access access = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) ? Access::Put
                    : (flags & DISPATCH_METHOD)                                 ? Access::Call
                                                                                : Access::Get;
    try {
      before_call(name_of(id));
      return invoke(id, access, Arguments(params), result);
    } catch (const Raised& raised) {
      if (exception) {
        *exception = EXCEPINFO{};
        exception->bstrSource = to_bstr(raised.source);
        exception->bstrDescription = to_bstr(raised.text);
        exception->scode = raised.code;
      }
      return DISP_E_EXCEPTION;
    } catch (const Refused& refused) {
      if (argument_error) *argument_error = refused.argument;
      return refused.code;
    }
  }

 protected:
  // Serves member `id`; DISP_E_MEMBERNOTFOUND for anything it does not know.
  virtual HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) = 0;
  // Runs before every call of any member, given its name (empty for an
  // unknown member).
  virtual void before_call(const wchar_t*) {}

 private:
  const wchar_t* name_of(DISPID id) const {
    for (const Member& member : members_) {
      if (member.id == id) return member.name;
    }
    return L"";
  }

  std::vector<Member> members_;
};

// IEnumVARIANT over a fixed list of values, as a collection's _NewEnum gives.
class Enumeration : public Counted<IEnumVARIANT> {
 public:
  // Takes over `items` (and the references they hold).
  explicit Enumeration(std::vector<VARIANT> items, std::size_t position = 0)
      : items_(std::move(items)), position_(position) {}
  ~Enumeration() override {
    for (VARIANT& item : items_) VariantClear(&item);
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG wanted, VARIANT* values, ULONG* fetched) override {
    ULONG given = 0;
    for (; given < wanted && position_ < items_.size(); ++given, ++position_) {
      VariantInit(&values[given]);
      VariantCopy(&values[given], &items_[position_]);
    }
    if (fetched) *fetched = given;
    return given == wanted ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    position_ += count;
    if (position_ <= items_.size()) return S_OK;
    position_ = items_.size();
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** copy) override {
    if (!copy) return E_POINTER;
    std::vector<VARIANT> items(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      VariantInit(&items[i]);
      VariantCopy(&items[i], &items_[i]);
    }
    *copy = new Enumeration(std::move(items), position_);
    return S_OK;
  }

 private:
  std::vector<VARIANT> items_;
  std::size_t position_;
};

// Hands the caller an enumeration of `items` as _NewEnum's result.
inline void put_enumeration(VARIANT* result, std::vector<VARIANT> items) {
  auto* enumeration = new Enumeration(std::move(items));
  if (!result) {
    enumeration->Release();
    return;
  }
  result->vt = VT_UNKNOWN;
  result->punkVal = enumeration;
}

}  // namespace kesta::automation
