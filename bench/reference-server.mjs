// The reference for bench/run: a plain Node.js http server answering the same
// bytes with the same headers as the service does for a fresh record.
import http from "node:http";

const port = Number(process.argv[2] ?? 18082);
const documents = {
  "/health": '{\r\n  "status": "ok"\r\n}',
  "/api/v1/auth/status":
    '{\r\n  "status": "ok",\r\n  "service": "Veltrix Service",\r\n  "apiVersion": "v1",\r\n' +
    '  "authState": "signed_out",\r\n  "accountSignIn": "signed_out",\r\n' +
    '  "websiteBaseUrl": "https://veltrix.example"\r\n}',
};

http
  .createServer((request, response) => {
    const body = documents[request.url];
    if (body === undefined) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Access-Control-Allow-Headers": "Content-Type",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
      "Access-Control-Allow-Origin": "*",
      "Content-Length": Buffer.byteLength(body),
      "Content-Type": "application/json",
    });
    response.end(body);
  })
  .listen(port, "127.0.0.1");
