"""The two load-test routes served by FastAPI, for comparison with the studio's own server.

/healthz answers like the studio's; /api/list reads the same project tree (WENDRAL_DATA_DIR,
project root "data") with the same listing rules. Run with: uvicorn fastapi_app:app
"""
import os
import time

from fastapi import FastAPI
from pydantic import BaseModel

app = FastAPI()
DATA_DIR = os.environ.get("WENDRAL_DATA_DIR", ".")


class ListRequest(BaseModel):
    type: str


@app.get("/healthz")
def healthz():
    return {"status": "success", "timestamp": time.strftime("%Y-%m-%d %H:%M:%S")}


@app.post("/api/list")
def list_items(request: ListRequest):
    import json

    root = os.path.join(DATA_DIR, "data", request.type)
    entries = [e for e in os.listdir(root) if not e.startswith(".")][::-1]
    items = []
    for entry in entries:
        flow = os.path.join(root, entry, "latest", "reactflow.json")
        if not os.path.isfile(flow):
            continue
        stat = os.stat(flow)
        metadata = {"create_time": time.ctime(stat.st_ctime), "update_time": time.ctime(stat.st_mtime)}
        meta_file = os.path.join(root, entry, "latest", "metadata.json")
        if os.path.exists(meta_file):
            with open(meta_file) as f:
                metadata.update(json.load(f))
        items.append({"id": entry, "metadata": metadata, "timestamp": stat.st_mtime})
    items.sort(key=lambda item: item["timestamp"], reverse=True)
    return {"data": items, "total": len(entries), "success": True, "message": ""}
