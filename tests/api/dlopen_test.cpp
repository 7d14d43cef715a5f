// The built shared object as a host program meets it: loaded with dlopen,
// called through dlsym, with nothing but the exported functions visible.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvena.h"

namespace {

class SharedObject : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(ORVENA_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  template <class F>
  F* Symbol(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

  void* handle_ = nullptr;
};

TEST_F(SharedObject, LibraryCallsWorkThroughDlsym) {
  auto* libversion = Symbol<decltype(nq_libversion)>("nq_libversion");
  auto* geterrorstring = Symbol<decltype(nq_geterrorstring)>("nq_geterrorstring");
  auto* initialize = Symbol<decltype(nq_initialize)>("nq_initialize");
  ASSERT_NE(libversion, nullptr);
  ASSERT_NE(geterrorstring, nullptr);
  ASSERT_NE(initialize, nullptr);

  EXPECT_EQ(libversion(), 0x0200);
  initialize(0, 0);
  EXPECT_STREQ(geterrorstring(NQ_ERR_TIMEOUT), "NQ_ERR_TIMEOUT (-10007)");
  EXPECT_STREQ(geterrorstring(0), "SUCCESS");
}

TEST_F(SharedObject, InternalNamesStayHidden) {
  // (dlsym also searches the libraries the object depends on, so only names
  // of the library's own are asked for.)
  for (const char* name : {"GlobalBackend", "_Z13NqErrorStringj", "_Z13EnsureBackendv", "nq_version_note"}) {
    EXPECT_EQ(dlsym(handle_, name), nullptr) << name;
  }
}

}  // namespace
