/*
 * Hands the command line to the Kubernetes entry point and returns its exit status.
 */
#include <vorlent/impls/kubernetes/KubernetesVorlentMain.hpp>

int main(int argc, char* argv[])
{
   return quarvel::vorlent::impls::kubernetes::kubernetesVorlentMain(argc, argv);
}
