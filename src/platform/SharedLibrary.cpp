#include "SharedLibrary.h"

#include <dlfcn.h>

namespace tallyra {

namespace {

std::string lastLoaderError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
    // Every reference resolved now, so that a broken library fails here and
    // not in the middle of a call; its symbols stay out of the global scope.
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = soname_ + " cannot be loaded: " + lastLoaderError();
}

void* SharedLibrary::symbol(const char* name) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address && error_.empty()) error_ = soname_ + " has no function " + name;
    return address;
}

}  // namespace tallyra
