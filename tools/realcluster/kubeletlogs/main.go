// Command kubeletlogs serves one read of a container's log as the kubelet of this source tree does,
// through the kubelet's own code: the query decoded into v1.PodLogOptions as the kubelet's server
// decodes it, then logs.NewLogOptions and logs.ReadLogs of pkg/kubelet/kuberuntime/logs over the log
// file that the container's status names. The node agent of the real test cluster runs it once per
// log read and hands its standard output on as the answer.
//
// Standard output: a first line with the HTTP status the kubelet answers ("200", or the status of
// an error found before its answer is committed), then the body. The kubelet commits its 200 by a
// zero-byte write before the runtime is asked for the container, so an error after that point
// (the runtime lost the container, the log file is gone) is written into the body as its server
// writes an error: the error's text, no line feed.
//
// The container's status comes from a small JSON file that the node agent keeps beside the log:
// {"state": "running"|"exited", "logPath": "..."}. No such file: the runtime does not know the
// container.
//
// Usage: kubeletlogs -status FILE -container containerd://ID [-query QUERY]
package main

import (
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"io/ioutil"
	"net/url"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	v1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	internalapi "k8s.io/cri-api/pkg/apis"
	runtimeapi "k8s.io/cri-api/pkg/apis/runtime/v1alpha2"
	"k8s.io/kubernetes/pkg/api/legacyscheme"
	_ "k8s.io/kubernetes/pkg/apis/core/install"
	"k8s.io/kubernetes/pkg/kubelet/kuberuntime/logs"
)

// agentRuntime is the container runtime as the log reader sees it: only ContainerStatus is asked
// (for the log's path, and whether a followed read goes on), from the node agent's status file.
type agentRuntime struct {
	internalapi.RuntimeService
	statusFile string
}

type agentStatus struct {
	State   string `json:"state"`
	LogPath string `json:"logPath"`
}

func (r agentRuntime) ContainerStatus(id string) (*runtimeapi.ContainerStatus, error) {
	data, err := ioutil.ReadFile(r.statusFile)
	if err != nil {
		return nil, fmt.Errorf("rpc error: code = NotFound desc = an error occurred when try to find container %q: not found", id)
	}
	var s agentStatus
	if err := json.Unmarshal(data, &s); err != nil {
		return nil, fmt.Errorf("rpc error: code = Unknown desc = container status of %q: %v", id, err)
	}
	state := runtimeapi.ContainerState_CONTAINER_UNKNOWN
	switch s.State {
	case "created":
		state = runtimeapi.ContainerState_CONTAINER_CREATED
	case "running":
		state = runtimeapi.ContainerState_CONTAINER_RUNNING
	case "exited":
		state = runtimeapi.ContainerState_CONTAINER_EXITED
	}
	return &runtimeapi.ContainerStatus{Id: id, State: state, LogPath: s.LogPath}, nil
}

// decodeOptions reads the query as the kubelet's server does (getContainerLogs): "tail" is the old
// name of tailLines ("all": no limit), and the options are locked to v1.
func decodeOptions(raw string) (*v1.PodLogOptions, error) {
	query, err := url.ParseQuery(raw)
	if err != nil {
		return nil, err
	}
	if tail := query.Get("tail"); len(tail) > 0 {
		query["tailLines"] = []string{tail}
		if tail == "all" {
			delete(query, "tailLines")
		}
	}
	opts := &v1.PodLogOptions{}
	if err := legacyscheme.ParameterCodec.DecodeParameters(query, v1.SchemeGroupVersion, opts); err != nil {
		return nil, err
	}
	opts.TypeMeta = metav1.TypeMeta{}
	return opts, nil
}

func main() {
	statusFile := flag.String("status", "", "the container's status file")
	container := flag.String("container", "", "the container's id as its pod's status gives it (containerd://ID)")
	rawQuery := flag.String("query", "", "the log read's query")
	flag.Parse()
	if *statusFile == "" || *container == "" {
		fmt.Fprintln(os.Stderr, "usage: kubeletlogs -status FILE -container TYPE://ID [-query QUERY]")
		os.Exit(2)
	}
	out := os.Stdout
	opts, err := decodeOptions(*rawQuery)
	if err != nil {
		fmt.Fprintf(out, "400\n%s", `{"message": "Unable to decode query."}`)
		return
	}
	// The kubelet's zero-byte write: its answer is committed from here on.
	if _, err := out.Write([]byte("200\n")); err != nil {
		os.Exit(1)
	}
	id := *container
	if i := strings.Index(id, "://"); i >= 0 {
		id = id[i+3:]
	}
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-signals
		cancel()
	}()
	runtime := agentRuntime{statusFile: *statusFile}
	// GetContainerLogs of the kubelet's runtime manager.
	status, err := runtime.ContainerStatus(id)
	if err != nil {
		fmt.Fprintf(out, "unable to retrieve container logs for %s", *container)
		return
	}
	err = logs.ReadLogs(ctx, status.GetLogPath(), id, logs.NewLogOptions(opts, time.Now()), runtime, out, out)
	if err != nil && ctx.Err() == nil {
		fmt.Fprint(out, err.Error())
	}
}
