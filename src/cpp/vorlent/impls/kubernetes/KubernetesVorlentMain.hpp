/*
 * KubernetesVorlentMain.hpp
 *
 * The whole life of the quarvel-kubernetes-vorlent process: logging, options, the framework
 * communicator and the Kubernetes back end, the wait for a signal or a channel failure, and the
 * orderly stop. The process entry in main.cpp only calls this.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_VORLENT_MAIN_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_VORLENT_MAIN_HPP

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

// Returns the process's exit status: 0 after an orderly stop, help or test-config; 1 for option
// errors, when the process cannot be made dumpable or when the back end cannot start; 2 when the
// scratch directory cannot be created; the error number when its mode cannot be set.
int kubernetesVorlentMain(int argc, char* argv[]);

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
