// Loads the built library with dlopen, as an application does, and finds its exports.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class QVLibrary {
public:
    QVLibrary() {
        handle_ = dlopen(QV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) error_ = dlerror();
    }
    ~QVLibrary() {
        if (handle_) dlclose(handle_);
    }
    bool Loaded() const { return handle_ != nullptr; }
    const std::string& Error() const { return error_; }

    template <typename F>
    F* Get(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle_, name));
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// One library instance for the whole test program (the library keeps process-wide state).
inline QVLibrary& Lib() {
    static QVLibrary* lib = new QVLibrary();
    return *lib;
}

#define QV_FN(name) (Lib().Get<decltype(name##_t)>(#name))
