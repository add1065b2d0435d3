// Module start-up and shut-down.
#include <gtest/gtest.h>

#include <climits>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "CertBackEnds.h"
#include "LoadQXSM2ApitLib.h"
#include "PKCS11Method.h"
#include "ProviderMethod.h"
#include "QXCertBaseMain.h"
#include "QXUIHelper.h"
#include "QXUtils.h"
#include "TestHome.h"
#include "skf_meth.h"

namespace {

// Runs body in a child process; its exit status.
template <class F>
int InChild(F body) {
    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    // Leaves without running exit handlers or the test framework's clean-up in the child. The body
    // reports through its return value, because a failed assertion there would not reach the
    // parent; only the low 8 bits survive.
    if (pid == 0) _exit(body());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal counts as 100, which the bodies do not return.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

std::string Cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) + "/" : std::string();
}

TEST(Startup, AttachKeepsHandleAndLeavesTheCurrentDirectory) {
    int st = InChild([] {
        if (chdir("/") != 0) return 1;
        HMODULE self = dlopen(nullptr, RTLD_LAZY);
        if (DllMain(self, DLL_PROCESS_ATTACH, nullptr) != TRUE) return 2;
        if (QXGetModuleHandle() != self) return 3;
        if (Cwd() != "//") return 4;
        return DllMain(self, DLL_THREAD_ATTACH, nullptr) == TRUE ? 0 : 5;
    });
    EXPECT_EQ(st, 0);
}

TEST(Startup, DetachReleasesWhatMustGoFirst) {
    int st = InChild([] {
        // Static, so the hook can count without capturing anything. A thread detach must leave the
        // count at 0.
        static int released = 0;
        QXUpdateBackEnds([](QXCertBackEnds& b) { b.onProcessDetach = [] { ++released; }; });
        DllMain(nullptr, DLL_THREAD_DETACH, nullptr);
        if (released != 0) return 1;
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        return released == 1 ? 0 : 2;
    });
    EXPECT_EQ(st, 0);
}

// The built library itself: loading it runs the attach, unloading the detach.
TEST(Startup, SharedLibraryLoadAndUnload) {
    std::string lib = qxtest::moduleDir() + "libQXCertBase.so";
    if (!WRX_Exists(lib)) GTEST_SKIP() << "libQXCertBase.so not built";
    qxtest::TempHome home;
    int st = InChild([&] {
        if (chdir("/") != 0) return 1;
        void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) return 2;
        if (Cwd() != "//") return 3;  // the host's directory stays its own
        using CheckSignType = int (*)(long, int*, bool);
        auto check = reinterpret_cast<CheckSignType>(dlsym(h, "QX_CheckSignType"));
        int t = -1;
        if (!check || check(0x41000, &t, false) != 0 || t != 6) return 4;
        if (dlsym(h, "_ZN11CCertManage11GetInstanceEv")) return 5;  // internals stay hidden
        return dlclose(h) == 0 ? 0 : 6;
    });
    EXPECT_EQ(st, 0);
}

}  // namespace

// Every loader finds a module named without a folder in the module directory and leaves the
// host's current directory where the host put it.
TEST(Startup, LoadersFindRelativeNamesWithoutMovingTheCurrentDirectory) {
    qxtest::TempHome home;
    std::string cwd = qxtest::scratchDir();
    const struct {
        const char* what;
        const char* file;
        std::function<bool()> load;
    } loaders[] = {
        {"SM2 library", "QX_SM2Api.so", [] { return theQXSM2ApiLib.LoadLib() == 0; }},
        {"UI library", "DADAVirazA5.so", [] { return QXUIHelper::LoadUI(); }},
        {"SKF driver", "softskf.so",
         [] {
             SKF_METHOD* m = skf_meth_load_library("softskf.dll");
             skf_meth_free(m);
             return m != nullptr;
         }},
        {"PKCS#11 module", "p11shim.so", [] { CPKCS11Method m; return m.Load("p11shim.so") == 0; }},
        {"provider", "qx_entityca_provider.so",
         [] { EntityVoZirMethod m; return m.LoadDLL("qx_entityca_provider.so") == 0; }},
    };
    for (const auto& l : loaders) {
        if (!WRX_Exists(qxtest::moduleDir() + l.file)) continue;  // not built in this tree
        int st = InChild([&] {
            if (chdir(cwd.c_str()) != 0) return 1;
            if (!l.load()) return 2;
            return Cwd() == cwd ? 0 : 3;
        });
        EXPECT_EQ(st, 0) << l.what;
    }
}
