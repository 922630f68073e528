#pragma once

#include <string>

namespace tallyra {

// A shared library opened when it is first needed rather than when the
// program starts: libraries with many dependencies of their own (the print
// system's, the HTTP client's) then cost nothing before the first window
// appears. Its functions are looked up by name; the first that is missing,
// or the library itself, is named in error().
class SharedLibrary {
  public:
    explicit SharedLibrary(const char* soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Sets `into` to the function `name` (null when it is missing, and then
    // error() names it). `into` is a pointer to a function of the library's
    // own declaration, so the call keeps the declared types.
    template <class Pointer>
    void load(Pointer& into, const char* name) {
        into = reinterpret_cast<Pointer>(symbol(name));
    }

    // True while the library is open and every function asked for was found.
    bool usable() const { return handle_ && error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    void* symbol(const char* name);

    std::string soname_;
    // Never closed: functions taken from it may still be called while the
    // program ends, from destructors of static objects.
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace tallyra
