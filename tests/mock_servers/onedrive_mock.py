"""A stand-in for Microsoft Graph v1.0 (the signed-in user's drive) and the OneDrive token
redirect service, on the MockHttpServer base.

Graph lives under /v1.0/me/, the redirect service under /access_token_onedrive_common/; item
content is kept on disk under root. Access tokens are checked on every Graph request (401 when
unknown or past their lifetime on the mock's clock); the refresh token is renewed by the
redirect service. Listings come in pages of `page_size` with @odata.nextLink; item content
answers 302 to the mock's own /data/ address, which serves ranged reads. Copies answer 202 with
a monitor address that reports "inProgress" `copy_polls` times before "completed". Upload
sessions keep what they received on disk, so they outlive restarts of the service under test;
`expire_sessions()` and `forget_sessions()` script their end.

The test names the service's addresses with ONEDRIVE_API_SERVER_URL = mock.url("/v1.0") and
ONEDRIVE_REDIRECT_SERVER_URL = mock.url("")."""
import hashlib
import os
import itertools
import json
import threading
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Dict, Optional
from urllib.parse import quote, unquote

from mock_http import MockHttpServer, Response, json_response, serve_main

ME = "/v1.0/me/"
ITEM = r"(?P<id>[^/:]+)"


def iso(t: float) -> str:
    return datetime.fromtimestamp(t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def graph_error(status, code, message):
    return json_response({"error": {"code": code, "message": message,
                                    "innerError": {"code": code + "Inner", "date": iso(time.time())}}}, status)


class OneDriveMock(MockHttpServer):
    def __init__(self, root: Path, email="user@example.com", page_size=200, token_lifetime=3600,
                 session_lifetime=3600, copy_polls=2):
        super().__init__(root)
        self.email = email
        self.page_size = page_size
        self.token_lifetime = token_lifetime
        self.session_lifetime = session_lifetime
        self.copy_polls = copy_polls
        self.clock_offset = 0.0  # seconds added to the wall clock (tokens, sessions)
        self._n = itertools.count(1)
        # Ids unlike those of another mock's drive, as Graph's are: caches keyed by item id
        # must not mix two drives.
        self._prefix = os.urandom(4).hex().upper()
        self.access_tokens: Dict[str, float] = {}  # token -> expiry
        self.refresh_tokens = set()
        self.refresh_calls = []  # refresh tokens asked with
        self.items: Dict[str, dict] = {}
        self.sessions: Dict[str, dict] = {}
        self.monitors: Dict[str, dict] = {}
        (self.root / "blobs").mkdir(exist_ok=True)
        (self.root / "sessions").mkdir(exist_ok=True)
        self.items["root"] = self._item("root", "root", None, folder=True)

        self.route("GET", r"/access_token_onedrive_common/refresh_token/(?P<token>[^/]*)", self.refresh)
        self.route("GET", ME + "drive", self.drive)
        self.route("GET", ME + r"drive/items/" + ITEM + "/children", self.children)
        self.route("GET", ME + r"drive/items/" + ITEM + r"/search\(q='(?P<q>[^']*)'\)", self.search)
        self.route("GET", ME + r"/?drive/items/" + ITEM + "/content", self.content)
        self.route("GET", ME + r"drive/items/" + ITEM, self.get_item)
        self.route("POST", ME + r"drive/items/" + ITEM + "/children", self.create_folder)
        self.route("PATCH", ME + r"drive/items/" + ITEM, self.update)
        self.route("DELETE", ME + r"drive/items/" + ITEM, self.delete)
        self.route("POST", ME + r"drive/items/" + ITEM + "/copy", self.copy)
        self.route("POST", ME + r"drive/items/" + ITEM + r":/(?P<name>[^/]+):/createUploadSession",
                   self.create_session)
        self.route("PUT", ME + r"drive/items/" + ITEM + r":/(?P<name>[^/]+):/content", self.put_small)
        self.route("GET", r"/monitor/(?P<m>\d+)", self.monitor)
        self.route("GET", r"/data/" + ITEM, lambda r: self._data(r))
        self.route("GET", r"/upload/(?P<s>\d+)", self.session_state)
        self.route("PUT", r"/upload/(?P<s>\d+)", self.upload_range)
        self.route("DELETE", r"/upload/(?P<s>\d+)", self.cancel_session)
        # The test's side door, for fixtures in another process: the record and faults, the
        # drive as paths, changes made behind the service's back, fresh tokens, the clock.
        self.side_door()
        self.route("POST", r"/_mock/clock", self._move_clock)
        self.route("POST", r"/_mock/sessions/(?P<what>expire|forget)",
                   lambda r: (self.expire_sessions() if r.params["what"] == "expire" else self.forget_sessions())
                   or Response(204))
        self.route("GET", r"/_mock/tree", self._tree)
        self.route("POST", r"/_mock/file", self._put_path)
        self.route("POST", r"/_mock/folder", self._folder_path)
        self.route("POST", r"/_mock/remove", self._remove_path)
        self.route("POST", r"/_mock/tokens", lambda r: json_response(dict(zip(("access_token", "refresh_token"),
                                                                               self.issue_tokens()))))

    # ---- the test's controls ----------------------------------------------------------

    def now(self) -> float:
        return time.time() + self.clock_offset

    def issue_tokens(self):
        """A fresh pair, as an OAuth login in a browser would have handed over."""
        with self.lock:
            access, refresh = "at-%d" % next(self._n), "1//rt+%d/x=" % next(self._n)
            self.access_tokens[access] = self.now() + self.token_lifetime
            self.refresh_tokens.add(refresh)
            return access, refresh

    def add_file(self, parent: str, name: str, data: bytes) -> str:
        with self.lock:
            item = self._item("F%s%d" % (self._prefix, next(self._n)), name, parent, folder=False)
            self._blob(item["id"]).write_bytes(data)
            item["size"] = len(data)
            item["sha1"] = hashlib.sha1(data).hexdigest().upper()
            self.items[item["id"]] = item
            return item["id"]

    def add_folder(self, parent: str, name: str) -> str:
        with self.lock:
            item = self._item("D%s%d" % (self._prefix, next(self._n)), name, parent, folder=True)
            self.items[item["id"]] = item
            return item["id"]

    def child(self, parent: str, name: str) -> Optional[dict]:
        with self.lock:
            return next((i for i in self.items.values() if i["parent"] == parent and i["name"] == name), None)

    def content_of(self, item_id: str) -> bytes:
        return self._blob(item_id).read_bytes()

    def expire_sessions(self):
        with self.lock:
            for s in self.sessions.values():
                s["expires"] = self.now() - 1

    def forget_sessions(self):
        with self.lock:
            self.sessions.clear()

    def session_received(self) -> Dict[str, int]:
        with self.lock:
            return {sid: s["received"] for sid, s in self.sessions.items()}

    def resolve(self, path: str) -> Optional[str]:
        """The id of the item at a "/"-separated path below the root ("" is the root)."""
        with self.lock:
            current = "root"
            for name in [p for p in path.split("/") if p]:
                item = self.child(current, name)
                if not item:
                    return None
                current = item["id"]
            return current

    def _split(self, path):
        parent_path, _, name = path.rstrip("/").rpartition("/")
        return self.resolve(parent_path), name

    def _move_clock(self, req):
        with self.lock:
            self.clock_offset += float(req.arg("seconds", "0"))
        return Response(204)

    def _tree(self, req):
        with self.lock:
            out = []
            for item_id, item in self.items.items():
                if item_id == "root":
                    continue
                entry = {"path": self._path_of(item_id).lstrip("/"), "dir": item["folder"]}
                if not item["folder"]:
                    entry["blob"] = str(self._blob(item_id))
                out.append(entry)
            return json_response(out)

    def _put_path(self, req):
        with self.lock:
            parent, name = self._split(req.arg("path"))
            if parent is None:
                return Response(404, b"no parent")
            old = self.child(parent, name)
            if old:
                self._blob(old["id"]).write_bytes(req.body or b"")
                old.update(size=len(req.body or b""), sha1=hashlib.sha1(req.body or b"").hexdigest().upper(),
                           modified=iso(self.now()))
                return json_response({"id": old["id"]})
            return json_response({"id": self.add_file(parent, name, req.body or b"")})

    def _folder_path(self, req):
        with self.lock:
            parent, name = self._split(req.arg("path"))
            if parent is None:
                return Response(404, b"no parent")
            return json_response({"id": self.add_folder(parent, name)})

    def _remove_path(self, req):
        with self.lock:
            item_id = self.resolve(req.arg("path"))
            if item_id is None or item_id == "root":
                return Response(404, b"no such item")
            self._delete_tree(item_id)
            return Response(204)

    # ---- records ----------------------------------------------------------------------

    def _item(self, item_id, name, parent, folder):
        t = iso(self.now())
        return {"id": item_id, "name": name, "parent": parent, "folder": folder, "size": 0, "created": t,
                "modified": t, "sha1": None}

    def _blob(self, item_id) -> Path:
        return self.root / "blobs" / item_id

    def _path_of(self, item_id) -> str:
        names = []
        item = self.items.get(item_id)
        while item and item["parent"]:
            names.append(item["name"])
            item = self.items.get(item["parent"])
        return "/" + "/".join(reversed(names))

    def item_json(self, item):
        out = {"id": item["id"], "name": item["name"], "size": item["size"], "createdDateTime": item["created"],
               "lastModifiedDateTime": item["modified"]}
        if item["parent"]:
            parent_path = self._path_of(item["parent"])
            out["parentReference"] = {"id": item["parent"],
                                      "path": "/drive/root:" + ("" if parent_path == "/" else parent_path)}
        if item["folder"]:
            out["folder"] = {"childCount": sum(1 for i in self.items.values() if i["parent"] == item["id"])}
        else:
            out["file"] = {"mimeType": "application/octet-stream", "hashes": {"sha1Hash": item["sha1"]}}
            out["@microsoft.graph.downloadUrl"] = self.url("/data/%s" % item["id"])
        return out

    # ---- authorisation ----------------------------------------------------------------

    def _authorised(self, req) -> Optional[Response]:
        value = req.headers.get("Authorization") or ""
        token = value[len("Bearer "):] if value.startswith("Bearer ") else None
        with self.lock:
            expiry = self.access_tokens.get(token)
        if expiry is None or expiry <= self.now():
            return graph_error(401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.")
        return None

    def _graph(handler):
        def wrapped(self, req):
            refused = self._authorised(req)
            if refused:
                return refused
            with self.lock:
                return handler(self, req)
        return wrapped

    def refresh(self, req):
        token = unquote(req.params["token"])
        with self.lock:
            self.refresh_calls.append(token)
            if token not in self.refresh_tokens:
                return json_response({"error": "invalid_grant", "error_description": "bad refresh token"}, 400)
            access, refresh = "at-%d" % next(self._n), "1//rt+%d/x=" % next(self._n)
            self.access_tokens[access] = self.now() + self.token_lifetime
            self.refresh_tokens.add(refresh)
        return json_response({"access_token": access, "refresh_token": refresh, "expires_in": self.token_lifetime})

    # ---- Graph --------------------------------------------------------------------------

    @_graph
    def drive(self, req):
        used = sum(i["size"] for i in self.items.values())
        return json_response({"driveType": "personal", "id": "drive1",
                              "owner": {"user": {"displayName": "Mock User", "email": self.email, "id": "u1"}},
                              "quota": {"deleted": 0, "remaining": (1 << 40) - used, "state": "normal",
                                        "total": 1 << 40, "used": used}})

    def _page(self, req, items, base):
        skip = int(req.arg("$skiptoken", "0"))
        page = items[skip:skip + self.page_size]
        out = {"value": [self.item_json(i) for i in page]}
        if skip + self.page_size < len(items):
            out["@odata.nextLink"] = self.url(base + "?$expand=thumbnails&$skiptoken=%d" % (skip + self.page_size))
        return json_response(out)

    @_graph
    def children(self, req):
        if req.params["id"] not in self.items:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        kids = [i for i in self.items.values() if i["parent"] == req.params["id"]]
        return self._page(req, kids, req.path)

    @_graph
    def search(self, req):
        q = unquote(req.params["q"]).lower()
        hits = [i for i in self.items.values() if i["parent"] and q in i["name"].lower()]
        return self._page(req, hits, req.path)

    @_graph
    def get_item(self, req):
        item = self.items.get(req.params["id"])
        if not item:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        return json_response(self.item_json(item))

    @_graph
    def content(self, req):
        item = self.items.get(req.params["id"])
        if not item or item["folder"]:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        return Response(302, b"", {"Location": self.url("/data/%s" % item["id"])})

    def _data(self, req):
        item_id = req.params["id"]
        if not self._blob(item_id).exists():
            return Response(404, b"no such content")
        return self.serve_file(req, self._blob(item_id))

    def _name_taken(self, parent, name):
        return any(i["parent"] == parent and i["name"] == name for i in self.items.values())

    @_graph
    def create_folder(self, req):
        parent = req.params["id"]
        body = req.json()
        if parent not in self.items:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        if self._name_taken(parent, body["name"]):
            return graph_error(409, "nameAlreadyExists", "The specified item name already exists.")
        item = self._item("D%s%d" % (self._prefix, next(self._n)), body["name"], parent, folder=True)
        self.items[item["id"]] = item
        return json_response(self.item_json(item), 201)

    @_graph
    def update(self, req):
        item = self.items.get(req.params["id"])
        if not item:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        body = req.json()
        parent = (body.get("parentReference") or {}).get("id", item["parent"])
        name = body.get("name") or item["name"]
        if parent not in self.items:
            return graph_error(404, "itemNotFound", "The target folder could not be found.")
        if (parent, name) != (item["parent"], item["name"]) and self._name_taken(parent, name):
            return graph_error(409, "nameAlreadyExists", "The specified item name already exists.")
        item["parent"], item["name"], item["modified"] = parent, name, iso(self.now())
        return json_response(self.item_json(item))

    @_graph
    def delete(self, req):
        item_id = req.params["id"]
        if item_id not in self.items:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        self._delete_tree(item_id)
        return Response(204)

    def _delete_tree(self, item_id):
        doomed = {item_id}
        while True:
            more = {i["id"] for i in self.items.values() if i["parent"] in doomed} - doomed
            if not more:
                break
            doomed |= more
        for d in doomed:
            self.items.pop(d, None)
            self._blob(d).unlink(missing_ok=True)

    def _copy_tree(self, item_id, parent, name):
        src = self.items[item_id]
        new = dict(src, id="%s%s%d" % ("D" if src["folder"] else "F", self._prefix, next(self._n)), parent=parent,
                   name=name)
        self.items[new["id"]] = new
        if not src["folder"]:
            self._blob(new["id"]).write_bytes(self._blob(item_id).read_bytes())
        for kid in [i for i in self.items.values() if i["parent"] == item_id]:
            self._copy_tree(kid["id"], new["id"], kid["name"])

    @_graph
    def copy(self, req):
        item_id = req.params["id"]
        if item_id not in self.items:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        body = req.json()
        m = str(next(self._n))
        self.monitors[m] = {"polls": 0, "src": item_id, "parent": body["parentReference"]["id"],
                            "name": body.get("name") or self.items[item_id]["name"]}
        return Response(202, b"", {"Location": self.url("/monitor/%s" % m)})

    def monitor(self, req):
        with self.lock:
            mon = self.monitors.get(req.params["m"])
            if not mon:
                return graph_error(404, "itemNotFound", "No such operation.")
            mon["polls"] += 1
            if mon["polls"] <= self.copy_polls:
                return json_response({"operation": "itemCopy", "percentageComplete": 50.0,
                                      "status": "inProgress"}, 202)
            if "done" not in mon:
                self._copy_tree(mon["src"], mon["parent"], mon["name"])
                mon["done"] = True
            return json_response({"operation": "itemCopy", "percentageComplete": 100.0, "status": "completed",
                                  "resourceId": mon["src"]}, 200)

    # ---- uploads ------------------------------------------------------------------------

    def _store(self, parent, name, data_path: Path, size: int):
        existing = next((i for i in self.items.values() if i["parent"] == parent and i["name"] == name), None)
        item = existing or self._item("F%s%d" % (self._prefix, next(self._n)), name, parent, folder=False)
        blob = self._blob(item["id"])
        data_path.replace(blob)
        h = hashlib.sha1()
        with open(blob, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        item.update(size=size, sha1=h.hexdigest().upper(), modified=iso(self.now()))
        self.items[item["id"]] = item
        return item

    @_graph
    def put_small(self, req):
        parent, name = req.params["id"], unquote(req.params["name"])
        if parent not in self.items:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        tmp = self.root / "sessions" / ("small-%d" % next(self._n))
        tmp.write_bytes(req.body or b"")
        return json_response(self.item_json(self._store(parent, name, tmp, len(req.body or b""))), 201)

    @_graph
    def create_session(self, req):
        parent, name = req.params["id"], unquote(req.params["name"])
        if parent not in self.items:
            return graph_error(404, "itemNotFound", "The resource could not be found.")
        sid = str(next(self._n))
        self.sessions[sid] = {"parent": parent, "name": name, "received": 0, "size": None,
                              "expires": self.now() + self.session_lifetime}
        (self.root / "sessions" / sid).write_bytes(b"")
        return json_response({"uploadUrl": self.url("/upload/%s" % sid),
                              "expirationDateTime": iso(self.sessions[sid]["expires"]),
                              "nextExpectedRanges": ["0-"]})

    def _live_session(self, sid):
        s = self.sessions.get(sid)
        if not s or s["expires"] <= self.now():
            return None
        return s

    def _progress(self, s, status=200):
        return json_response({"expirationDateTime": iso(s["expires"]),
                              "nextExpectedRanges": ["%d-" % s["received"]]}, status)

    def session_state(self, req):
        with self.lock:
            s = self._live_session(req.params["s"])
            if not s:
                return graph_error(404, "itemNotFound", "The upload session was not found.")
            return self._progress(s)

    def cancel_session(self, req):
        with self.lock:
            self.sessions.pop(req.params["s"], None)
        return Response(204)

    def upload_range(self, req):
        if "Authorization" in req.headers:
            return graph_error(400, "invalidRequest", "Upload URLs take no Authorization header.")
        rng = req.headers.get("Content-Range") or ""
        try:
            span, total = rng[len("bytes "):].split("/")
            first, last = (int(x) for x in span.split("-"))
            total = int(total)
        except ValueError:
            return graph_error(400, "invalidRange", "Bad Content-Range %r." % rng)
        with self.lock:
            sid = req.params["s"]
            s = self._live_session(sid)
            if not s:
                return graph_error(404, "itemNotFound", "The upload session was not found.")
            if first != s["received"] or last - first + 1 != len(req.body or b"") or (
                    s["size"] is not None and total != s["size"]):
                return graph_error(416, "invalidRange", "Expected range %d- got %r." % (s["received"], rng))
            s["size"] = total
            with open(self.root / "sessions" / sid, "ab") as f:
                f.write(req.body)
            s["received"] = last + 1
            if s["received"] < total:
                return self._progress(s, 202)
            item = self._store(s["parent"], s["name"], self.root / "sessions" / sid, total)
            del self.sessions[sid]
            return json_response(self.item_json(item), 201)


if __name__ == "__main__":
    serve_main(lambda args: OneDriveMock(args.root), "OneDrive mock server")
