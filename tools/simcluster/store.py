"""The object store: Jobs, Pods and Services of the namespace, the global
resource version, a bounded event history and the open watches."""

import asyncio
import collections
import copy

HISTORY = 2000


class Watcher:
    def __init__(self, resource, selector):
        self.resource = resource
        self.selector = selector
        self.queue = asyncio.Queue()


class Store:
    def __init__(self):
        self.objects = {"jobs": {}, "pods": {}, "services": {}}
        self.rv = 100
        self.history = collections.deque(maxlen=HISTORY)
        self.watchers = []

    def next_rv(self):
        self.rv += 1
        return str(self.rv)

    def oldest_rv(self):
        return int(self.history[0][0]) if self.history else self.rv

    def get(self, resource, name):
        return self.objects[resource].get(name)

    def items(self, resource, selector=None):
        out = [o for o in self.objects[resource].values() if selector is None or selector(o)]
        return out

    def _event(self, resource, kind, obj):
        snap = copy.deepcopy(obj)
        self.history.append((int(snap["metadata"]["resourceVersion"]), resource, kind, snap))
        for w in list(self.watchers):
            if w.resource == resource and (w.selector is None or w.selector(snap)):
                w.queue.put_nowait((kind, snap))

    def add(self, resource, obj):
        obj["metadata"]["resourceVersion"] = self.next_rv()
        self.objects[resource][obj["metadata"]["name"]] = obj
        self._event(resource, "ADDED", obj)
        return obj

    def modify(self, resource, obj):
        if self.objects[resource].get(obj["metadata"]["name"]) is not obj:
            return obj
        obj["metadata"]["resourceVersion"] = self.next_rv()
        self._event(resource, "MODIFIED", obj)
        return obj

    def remove(self, resource, name):
        obj = self.objects[resource].pop(name, None)
        if obj is not None:
            obj["metadata"]["resourceVersion"] = self.next_rv()
            self._event(resource, "DELETED", obj)
        return obj

    def watch(self, resource, selector, since_rv):
        """Opens a watch. since_rv None: synthetic ADDED events of every current
        object first. Otherwise the events after that version from the history;
        returns None when that version is older than the history holds."""
        w = Watcher(resource, selector)
        if since_rv is None:
            for obj in self.items(resource, selector):
                w.queue.put_nowait(("ADDED", copy.deepcopy(obj)))
        else:
            if since_rv < self.rv and since_rv < self.oldest_rv() - 1 and len(self.history) == HISTORY:
                return None
            for rv, res, kind, snap in self.history:
                if rv > since_rv and res == resource and (selector is None or selector(snap)):
                    w.queue.put_nowait((kind, copy.deepcopy(snap)))
        self.watchers.append(w)
        return w

    def unwatch(self, w):
        if w in self.watchers:
            self.watchers.remove(w)

    def reset(self):
        for resource in self.objects:
            self.objects[resource].clear()
        self.history.clear()
        for w in self.watchers:
            w.queue.put_nowait(("__RESET__", None))
