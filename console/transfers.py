"""Files both ways: downloads from a device to the browser (through a
file stream session of the device's), and firmware images the page uploads
for the devices to fetch."""

import contextlib
import hashlib
import logging
import os
import re
import secrets
import time

from aiohttp import web

from .devices import FetchFailed
from .webutil import ApiError, Handlers, json_body, json_response

log = logging.getLogger("console")

MAX_UPLOAD = 512 << 20  # firmware images
FORMS = {"raw": {}, "gzip": {"compressed": True}, "zip": {"archived": True, "compressed": True}}


class Transfers(Handlers):
    async def firmware_image(self, request):
        image = self.console.images.get(request.match_info["token"])
        if image is None or image["name"] != request.match_info["name"]:
            raise web.HTTPNotFound()
        return web.FileResponse(image["path"], headers={"Content-Type": "application/octet-stream"})

    async def api_capture_file(self, request):
        d = self.device(request)
        name = "capture-%s-%s.pcap" % (d.serial, time.strftime("%Y%m%d-%H%M%S"))
        return await self.download(request, d, name, target="GATEWAY_PACKET_CAPTURE_LOGS")

    async def api_file(self, request):
        d = self.device(request)
        form = request.query.get("form", "raw")
        if form not in FORMS:
            raise ApiError(400, "form is raw, gzip or zip")
        path = request.query.get("path")
        if request.query.get("log") == "1" or not path:
            name, fields = "messages-%s.txt" % d.serial, {"target": "GATEWAY_LOGS"}
        else:
            name, fields = os.path.basename(path.rstrip("/")) or "file", {"path": path}
        name += {"raw": "", "gzip": ".gz", "zip": ".zip"}[form]
        return await self.download(request, d, name, **fields, **FORMS[form])

    async def download(self, request, d, name, **fields):
        parts = d.fetch(**fields)
        async with contextlib.aclosing(parts):
            # The first part decides between a download and an error answer.
            try:
                first = await parts.__anext__()
            except StopAsyncIteration:
                first = b""
            except FetchFailed as e:
                raise ApiError(502, str(e))
            safe = re.sub(r"[^A-Za-z0-9._-]", "_", name)
            resp = web.StreamResponse(headers={"Content-Type": "application/octet-stream",
                                               "Content-Disposition": 'attachment; filename="%s"' % safe})
            await resp.prepare(request)
            await resp.write(first)
            try:
                async for part in parts:
                    await resp.write(part)
            except FetchFailed as e:
                # Too late for a status: cut the transfer short so the
                # browser and curl see a failed download, not a short file.
                log.warning("download of %s from %s failed: %s", name, d.serial, e)
                request.transport.close()
                return resp
            await resp.write_eof()
            return resp

    async def api_firmware(self, request):
        d = self.device(request)
        if request.content_type.startswith("multipart/"):
            data = await self.receive_image(request)
        else:
            body = await json_body(request)
            url = body.get("url")
            if not isinstance(url, str) or not re.match(r"(https?|ftp)://", url):
                raise ApiError(400, 'give "url" (http, https or ftp) or upload the image')
            data = {"secureDownloadUrl": url}
            for key, name in (("md5", "downloadMD5"), ("size", "downloadSize"), ("version", "desiredFirmwareVersion")):
                if body.get(key) not in (None, ""):
                    data[name] = str(body[key])
        r = await d.send("UpdateFirmware", data)
        return json_response(r.record())

    async def receive_image(self, request):
        reader = await request.multipart()
        field = await reader.next()
        while field is not None and field.name != "image":
            field = await reader.next()
        if field is None or not field.filename:
            raise ApiError(400, 'upload the image as the form field "image"')
        name = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(field.filename))
        token = secrets.token_urlsafe(16)
        folder = self.console.firmware_dir / token
        folder.mkdir()
        path = folder / name
        md5, size = hashlib.md5(), 0
        with open(path, "wb") as out:
            while True:
                chunk = await field.read_chunk(1 << 16)
                if not chunk:
                    break
                md5.update(chunk)
                size += len(chunk)
                out.write(chunk)
        self.console.images[token] = {"path": path, "name": name, "md5": md5.hexdigest(), "size": size}
        m = re.search(r"\d+\.\d+\.\d+", name)
        data = {"secureDownloadUrl": "%s/firmware/%s/%s" % (self.console.firmware_base(), token, name),
                "downloadMD5": md5.hexdigest(), "downloadSize": str(size)}
        if m:
            data["desiredFirmwareVersion"] = m.group(0)
        return data
