// A website whose redeem endpoint takes the given number of milliseconds, then refuses.
import http from "node:http";

const port = Number(process.argv[2] ?? 18083);
const delayMs = Number(process.argv[3] ?? 4000);

http
  .createServer((request, response) => {
    request.resume();
    setTimeout(() => response.writeHead(401, { "Content-Type": "application/json" }).end("{}"), delayMs);
  })
  .listen(port, "127.0.0.1");
