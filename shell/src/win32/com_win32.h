// Small COM helpers for the WebView2 back end: event and completion handlers
// made from lambdas, and HRESULT texts in the one error form the page sees.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace shell::win32 {

// "<the system's message> (os error N)" for a Win32 code wrapped in an
// HRESULT, "<message> (HRESULT 0x8xxxxxxx)" for any other.
std::string hresult_text(HRESULT result);

template <class Method>
struct InvokeSignature;
template <class Class, class... Args>
struct InvokeSignature<HRESULT (Class::*)(Args...)> {
    using type = HRESULT(Args...);
};

template <class Interface, class Signature = typename InvokeSignature<decltype(&Interface::Invoke)>::type>
class Handler;

// One WebView2 handler interface (ICoreWebView2...Handler) on a function. The
// function runs on the thread that created the web view; an exception it
// throws is reported and never unwinds into the web view's frames.
template <class Interface, class... Args>
class Handler<Interface, HRESULT(Args...)> final : public Interface {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> function) : iid_(iid), function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return function_(args...);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "A web view callback failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "A web view callback failed\n");
        }
        return E_FAIL;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    ~Handler() = default;

    IID iid_;
    std::function<HRESULT(Args...)> function_;
    std::atomic<ULONG> references_{1};
};

// A handler owned by the caller's reference: pass it to the web view, which
// takes its own, then Release() it (or hold it in a ComPtr with Attach).
template <class Interface, class Function>
Interface* make_handler(const IID& iid, Function function) {
    using H = Handler<Interface>;
    return new H(iid, std::move(function));
}

}  // namespace shell::win32
