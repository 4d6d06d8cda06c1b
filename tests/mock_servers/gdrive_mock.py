"""A stand-in for Google Drive: the Drive v3 REST API (about, shared drives, files listing with
paging, folder creation, rename, trash, delete, copy, move, media download with ranges), the
resumable upload protocol, Google's OAuth `/token` endpoint and the token redirect service.

Items and their content live on disk under the root (items.json, content/<id>, and one file of
received bytes per upload session), so a session survives restarts of the service under test.
Faults are scripted with the base's `fault` or with the helpers here: rate_limit(n), short token
lifetimes (token_lifetime), a 308 that confirms fewer bytes than were sent (confirm_less), and
expired upload sessions (expire_sessions)."""
import base64
import json
import secrets
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional
from urllib.parse import parse_qs, unquote

from mock_http import MockHttpServer, Request, Response, json_response, serve_main

FOLDER = "application/vnd.google-apps.folder"
SHORTCUT = "application/vnd.google-apps.shortcut"


def drive_error(code: int, message: str, reason: str = "") -> dict:
    errors = [{"domain": "global", "reason": reason, "message": message}] if reason else []
    return {"error": {"code": code, "message": message, "errors": errors}}


class GoogleDriveMock(MockHttpServer):
    def __init__(self, root, email="drive.user@example.com", client_id="qv-client",
                 client_secret="qv-secret"):
        super().__init__(root)
        self.email = email
        self.client_id = client_id
        self.client_secret = client_secret
        # Seconds an access token issued here lives.
        self.token_lifetime = 3600
        self.quota_limit = 15 * (1 << 30)
        # Bytes the next 308 answers confirm fewer than they received (0: all).
        self.short_confirm = 0
        self.short_confirm_times = 0
        self.access_tokens: Dict[str, float] = {}
        self.refresh_tokens = set()
        self.drives: List[dict] = []
        (self.root / "content").mkdir(exist_ok=True)
        (self.root / "uploads").mkdir(exist_ok=True)
        self._items_file = self.root / "items.json"
        self._sessions_file = self.root / "sessions.json"
        self.items: Dict[str, dict] = {}
        self.sessions: Dict[str, dict] = {}
        if self._items_file.exists():
            self.items = json.loads(self._items_file.read_text())
            self.sessions = json.loads(self._sessions_file.read_text())
        self._id_counter = len(self.items)

        api = r"/drive/v3"
        item = api + r"/files/(?P<id>[^/]+)"
        for method, pattern, handler in (
                ("GET", api + r"/about", self.about), ("GET", api + r"/drives", self.list_drives),
                ("GET", api + r"/files", self.list_files), ("POST", api + r"/files", self.create_folder),
                ("GET", item, self.get_file), ("PATCH", item, self.patch_file), ("DELETE", item, self.delete_file),
                ("POST", item + r"/copy", self.copy_file), ("POST", r"/upload/drive/v3/files", self.start_upload)):
            self.route(method, pattern, self._authorised_only(handler))
        self.route("PUT", r"/upload/drive/v3/files", self.put_upload)
        self.route("POST", r"/token", self.token)
        self.route("GET", r"/access_token_google_drive/refresh_token/(?P<token>[^/]+)", self.redirect_token)
        # The test's own side door (a peer changing the account behind the service's back), for
        # tests in another process than the mock.
        self.route("POST", r"/_mock/tokens", lambda r: json_response(dict(zip(
            ("access_token", "refresh_token", "expires_in"), self.issue_tokens()))))
        self.route("GET", r"/_mock/tree", lambda r: json_response(self.tree()))
        self.route("GET", r"/_mock/content/(?P<id>[^/]+)", lambda r: self.serve_file(r, self._content(r.params["id"])))
        self.route("POST", r"/_mock/put", self._side_put)
        self.route("POST", r"/_mock/remove", self._side_remove)

    # ---- tokens -------------------------------------------------------------------------

    def issue_tokens(self, lifetime: Optional[int] = None):
        """A fresh (access token, refresh token, lifetime) as an OAuth login in a browser gives."""
        refresh = "1//rt-" + secrets.token_urlsafe(12) + "/+="
        with self.lock:
            self.refresh_tokens.add(refresh)
        access, life = self._new_access(lifetime)
        return access, refresh, life

    def _new_access(self, lifetime: Optional[int] = None):
        life = self.token_lifetime if lifetime is None else lifetime
        token = "ya29." + secrets.token_urlsafe(16)
        with self.lock:
            self.access_tokens[token] = time.time() + life
        return token, life

    def _token_reply(self, refresh: str) -> Response:
        if refresh not in self.refresh_tokens:
            return json_response({"error": "invalid_grant", "error_description": "Bad Request"}, 400)
        access, life = self._new_access()
        return json_response({"access_token": access, "expires_in": life, "scope": "drive",
                              "token_type": "Bearer"})

    def token(self, req: Request) -> Response:
        form = {k: v[0] for k, v in parse_qs((req.body or b"").decode(), keep_blank_values=True).items()}
        if form.get("grant_type") != "refresh_token":
            return json_response({"error": "unsupported_grant_type"}, 400)
        if form.get("client_id") != self.client_id or form.get("client_secret") != self.client_secret:
            return json_response({"error": "invalid_client", "error_description": "Unauthorized"}, 401)
        return self._token_reply(form.get("refresh_token", ""))

    def redirect_token(self, req: Request) -> Response:
        return self._token_reply(unquote(req.params["token"]))

    def _authorised(self, req: Request) -> bool:
        header = req.headers.get("Authorization") or ""
        if not header.startswith("Bearer "):
            return False
        with self.lock:
            expiry = self.access_tokens.get(header[7:])
        return expiry is not None and expiry > time.time()

    def _authorised_only(self, handler):
        """The handler for requests with a live bearer token; 401 for the others."""
        def guarded(req: Request) -> Response:
            if not self._authorised(req):
                return json_response(drive_error(401, "Request had invalid authentication credentials.",
                                                 "authError"), 401)
            return handler(req)
        return guarded

    # ---- scripted faults ----------------------------------------------------------------

    def rate_limit(self, times: int, pattern: str = r"/drive/v3/.*"):
        return self.fault(pattern, status=403, times=times,
                          body=drive_error(403, "Rate Limit Exceeded", "rateLimitExceeded"))

    def confirm_less(self, missing: int, times: int = 1):
        """The next `times` chunk replies keep the last `missing` bytes unconfirmed (and unstored)."""
        with self.lock:
            self.short_confirm = missing
            self.short_confirm_times = times

    def expire_sessions(self):
        """Every open upload session is forgotten: its URL answers 404."""
        with self.lock:
            for s in self.sessions.values():
                s["expired"] = True
            self._save()

    # ---- items --------------------------------------------------------------------------

    def _save(self):
        tmp = self._items_file.with_suffix(".tmp")
        tmp.write_text(json.dumps(self.items))
        tmp.replace(self._items_file)
        tmp = self._sessions_file.with_suffix(".tmp")
        tmp.write_text(json.dumps(self.sessions))
        tmp.replace(self._sessions_file)

    def _new_id(self) -> str:
        self._id_counter += 1
        return "id%04d%s" % (self._id_counter, secrets.token_hex(3))

    def add_item(self, name: str, parent: str = "root", mime: str = "text/plain",
                 content: Optional[bytes] = None, **extra) -> str:
        """Puts an item in place directly (test set-up); returns its id."""
        with self.lock:
            item_id = extra.pop("id", None) or self._new_id()
            item = {"id": item_id, "name": name, "mimeType": mime, "parents": [parent], "trashed": False,
                    "createdTime": "2024-05-01T10:00:00.000Z", "modifiedTime": "2024-05-02T11:30:00.000Z"}
            if mime != FOLDER:
                data = content or b""
                self._content(item_id).write_bytes(data)
                item["size"] = str(len(data))
            item.update(extra)
            self.items[item_id] = item
            self._save()
            return item_id

    def add_drive(self, name: str) -> str:
        with self.lock:
            drive_id = "0A" + secrets.token_hex(4)
            self.drives.append({"id": drive_id, "name": name, "createdTime": "2023-01-01T00:00:00.000Z",
                                "kind": "drive#drive"})
            return drive_id

    def _content(self, item_id: str) -> Path:
        return self.root / "content" / item_id

    def children(self, parent: str) -> List[dict]:
        with self.lock:
            return [i for i in self.items.values() if parent in i.get("parents", [])]

    def find(self, name: str, parent: str = "root") -> Optional[dict]:
        return next((i for i in self.children(parent) if i["name"] == name and not i["trashed"]), None)

    def content(self, item_id: str) -> bytes:
        return self._content(item_id).read_bytes()

    # ---- the account by paths (from the root, trashed items left out) ----------------------

    def tree(self) -> dict:
        """{path: {"dir": bool, "id": id}} of every item below the root."""
        out = {}
        with self.lock:
            todo = [("", "root")]
            while todo:
                prefix, parent = todo.pop()
                for item in self.children(parent):
                    if item["trashed"] or item["mimeType"] == SHORTCUT:
                        continue
                    path = prefix + item["name"]
                    if item["mimeType"] == FOLDER:
                        out[path] = {"dir": True}
                        todo.append((path + "/", item["id"]))
                    else:
                        out[path] = {"dir": False, "id": item["id"]}
        return out

    def by_path(self, path: str) -> Optional[dict]:
        parent, item = "root", None
        for name in path.split("/"):
            item = self.find(name, parent)
            if item is None:
                return None
            parent = item["id"]
        return item

    def _side_put(self, req: Request) -> Response:
        body = req.json()
        path = body["path"]
        folder_path, _, name = path.rpartition("/")
        with self.lock:
            parent = self.by_path(folder_path)["id"] if folder_path else "root"
            old = self.find(name, parent)
            if body.get("dir"):
                if old is None:
                    self.add_item(name, parent, FOLDER)
                return json_response({})
            extra = {"modifiedTime": body["modified"]} if body.get("modified") else {}
            if old is not None:
                extra["id"] = old["id"]
            self.add_item(name, parent, "application/octet-stream", base64.b64decode(body["content"]), **extra)
        return json_response({})

    def _side_remove(self, req: Request) -> Response:
        with self.lock:
            item = self.by_path(req.json()["path"])
            if item is not None:
                self._remove_tree(item["id"])
        return json_response({})

    def _remove_tree(self, item_id: str):
        with self.lock:
            gone = [item_id]
            while gone:
                current = gone.pop()
                gone.extend(i["id"] for i in self.children(current))
                self.items.pop(current, None)
                self._content(current).unlink(missing_ok=True)
            self._save()

    @staticmethod
    def _public(item: dict) -> dict:
        return {k: v for k, v in item.items() if k != "parents"}

    # ---- Drive v3 -----------------------------------------------------------------------

    def about(self, req: Request) -> Response:
        with self.lock:
            used = sum(int(i.get("size", "0")) for i in self.items.values())
        return json_response({"user": {"displayName": "Drive User", "emailAddress": self.email},
                              "storageQuota": {"limit": str(self.quota_limit), "usage": str(used)}})

    def list_drives(self, req: Request) -> Response:
        return self._page(req, "drives", list(self.drives), 10)

    def _page(self, req: Request, key: str, rows: List[dict], size: int) -> Response:
        start = int(req.arg("pageToken", "0"))
        out = {key: rows[start:start + size]}
        if start + size < len(rows):
            out["nextPageToken"] = str(start + size)
        return json_response(out)

    def list_files(self, req: Request) -> Response:
        q = req.arg("q", "")
        if not (q.startswith("'") and q.endswith("' in parents")):
            return json_response(drive_error(400, "Invalid Value", "invalid"), 400)
        parent = q[1:-len("' in parents")]
        rows = sorted(self.children(parent), key=lambda i: i["id"])
        return self._page(req, "files", [self._public(i) for i in rows], int(req.arg("pageSize", "100")))

    def _item_or_404(self, item_id: str):
        with self.lock:
            item = self.items.get(item_id)
        if item is None:
            return None, json_response(drive_error(404, "File not found: %s." % item_id, "notFound"), 404)
        return item, None

    def create_folder(self, req: Request) -> Response:
        body = req.json()
        parent = (body.get("parents") or ["root"])[0]
        item_id = self.add_item(body["name"], parent, body.get("mimeType", FOLDER))
        return json_response(self._public(self.items[item_id]))

    def get_file(self, req: Request) -> Response:
        item, missing = self._item_or_404(req.params["id"])
        if missing:
            return missing
        if req.arg("alt") == "media":
            return self.serve_file(req, self._content(item["id"]))
        return json_response(self._public(item))

    def patch_file(self, req: Request) -> Response:
        item, missing = self._item_or_404(req.params["id"])
        if missing:
            return missing
        body = req.json() if req.body else {}
        with self.lock:
            if "name" in body:
                item["name"] = body["name"]
            if "trashed" in body:
                item["trashed"] = bool(body["trashed"])
            add, remove = req.arg("addParents"), req.arg("removeParents")
            if remove:
                if remove not in item["parents"]:
                    return json_response(drive_error(400, "Parent not found", "invalidParent"), 400)
                item["parents"].remove(remove)
            if add:
                item["parents"].append(add)
            self._save()
        return json_response(self._public(item))

    def delete_file(self, req: Request) -> Response:
        item, missing = self._item_or_404(req.params["id"])
        if missing:
            return missing
        self._remove_tree(item["id"])
        return Response(204)

    def copy_file(self, req: Request) -> Response:
        item, missing = self._item_or_404(req.params["id"])
        if missing:
            return missing
        body = req.json() if req.body else {}
        parent = (body.get("parents") or item["parents"])[0]
        extra = {k: v for k, v in item.items() if k not in ("id", "name", "mimeType", "parents", "size")}
        copy_id = self.add_item(body.get("name", item["name"]), parent, item["mimeType"],
                                self.content(item["id"]) if item["mimeType"] != FOLDER else None, **extra)
        return json_response(self._public(self.items[copy_id]))

    # ---- resumable upload ---------------------------------------------------------------

    def start_upload(self, req: Request) -> Response:
        if req.arg("uploadType") != "resumable":
            return json_response(drive_error(400, "Invalid upload type", "badRequest"), 400)
        body = req.json()
        upload_id = secrets.token_urlsafe(12)
        with self.lock:
            self.sessions[upload_id] = {"name": body["name"], "parents": body.get("parents") or ["root"],
                                        "size": int(req.headers.get("X-Upload-Content-Length")),
                                        "received": 0, "done": None, "expired": False}
            (self.root / "uploads" / upload_id).write_bytes(b"")
            self._save()
        location = self.url("/upload/drive/v3/files?uploadType=resumable&upload_id=" + upload_id)
        return Response(200, b"", {"Location": location})

    def _finish(self, upload_id: str, session: dict) -> dict:
        item_id = self._new_id()
        data_path = self.root / "uploads" / upload_id
        self._content(item_id).write_bytes(data_path.read_bytes())
        item = {"id": item_id, "name": session["name"], "mimeType": "application/octet-stream",
                "parents": list(session["parents"]), "trashed": False, "size": str(session["size"]),
                "createdTime": "2024-06-01T00:00:00.000Z", "modifiedTime": "2024-06-01T00:00:00.000Z"}
        # A finished upload over an item of the same name in the same folder replaces it.
        for old in list(self.items.values()):
            if old["name"] == item["name"] and old["parents"] == item["parents"] and old["mimeType"] != FOLDER:
                self.items.pop(old["id"])
        self.items[item_id] = item
        session["done"] = item_id
        self._save()
        return {"kind": "drive#file", "id": item_id, "name": item["name"], "mimeType": item["mimeType"],
                "size": item["size"]}

    def _progress(self, session: dict) -> Response:
        headers = {}
        if session["received"] > 0:
            headers["Range"] = "bytes=0-%d" % (session["received"] - 1)
        return Response(308, b"", headers)

    def put_upload(self, req: Request) -> Response:
        upload_id = req.arg("upload_id", "")
        with self.lock:
            session = self.sessions.get(upload_id)
            if session is None or session["expired"]:
                return json_response(drive_error(404, "Upload session not found", "notFound"), 404)
            content_range = req.headers.get("Content-Range") or ""
            if not content_range.startswith("bytes "):
                return json_response(drive_error(400, "Bad Content-Range", "badRequest"), 400)
            spec, _, total = content_range[6:].partition("/")
            if int(total) != session["size"]:
                return json_response(drive_error(400, "Size mismatch", "badRequest"), 400)
            if session["done"]:
                item = self.items.get(session["done"])
                return json_response({"kind": "drive#file", "id": session["done"], "name": session["name"],
                                      "mimeType": "application/octet-stream",
                                      "size": item["size"] if item else str(session["size"])})
            if spec == "*":
                if session["received"] == session["size"] and req.body_length == 0 and session["size"] == 0:
                    return json_response(self._finish(upload_id, session))
                return self._progress(session)
            first, _, last = spec.partition("-")
            first, last = int(first), int(last)
            body = req.body or b""
            if first != session["received"] or last - first + 1 != len(body):
                return json_response(drive_error(400, "Chunk does not continue the upload", "badRequest"), 400)
            keep = len(body)
            if self.short_confirm_times > 0 and last + 1 < session["size"]:
                keep = max(0, keep - self.short_confirm)
                self.short_confirm_times -= 1
            with open(self.root / "uploads" / upload_id, "ab") as f:
                f.write(body[:keep])
            session["received"] += keep
            self._save()
            if session["received"] == session["size"]:
                return json_response(self._finish(upload_id, session))
            return self._progress(session)


if __name__ == "__main__":
    serve_main(lambda args: GoogleDriveMock(args.root), "Google Drive mock")
