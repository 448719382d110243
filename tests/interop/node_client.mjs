// Node's http module against a greeter on 127.0.0.1:8080: one kept-alive socket for a series of
// requests; prints what it saw and exits 1 on a mismatch.
import http from 'node:http';

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let failures = 0;
const sockets = new Set();

function check(what, expected, actual) {
    const e = JSON.stringify(expected), a = JSON.stringify(actual);
    if (e !== a) {
        failures++;
        console.log(`FAIL: ${what}: expected ${e}, got ${a}`);
    }
}

function request(method, path, body) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: 8080, method, path, agent, timeout: 10000 }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => resolve({ res, body: Buffer.concat(chunks).toString('utf8'), reused: req.reusedSocket }));
        });
        req.on('socket', (s) => sockets.add(s));
        req.on('timeout', () => req.destroy(new Error('timed out')));
        req.on('error', reject);
        req.end(body);
    });
}

const saw = (text) => console.log(`node http saw: ${text}`);

let r = await request('GET', '/world');
check('GET', [200, 'Hello, "/world"', '15', 'text/plain; charset=utf-8'],
      [r.res.statusCode, r.body, r.res.headers['content-length'], r.res.headers['content-type']]);
saw(`GET /world -> ${r.res.statusCode} ${r.res.statusMessage}, ${r.body}, HTTP/${r.res.httpVersion}`);

r = await request('HEAD', '/world');
check('HEAD', [200, '', '15', true], [r.res.statusCode, r.body, r.res.headers['content-length'], r.reused]);
saw(`HEAD /world -> ${r.res.statusCode}, content-length ${r.res.headers['content-length']}, no body, reused socket: ${r.reused}`);

r = await request('POST', '/form', 'x'.repeat(1000));
check('POST', [200, 'Hello, "/form"', true], [r.res.statusCode, r.body, r.reused]);
saw(`POST /form with 1000 bytes -> ${r.res.statusCode}, ${r.body}, reused socket: ${r.reused}`);

r = await request('DELETE', '/a%2Fb');
check('DELETE', [200, 'Hello, "/a/b"'], [r.res.statusCode, r.body]);
saw(`DELETE /a%2Fb -> ${r.res.statusCode}, ${r.body}`);

r = await request('GET', '/a/../b?x=1');
check('redirect', [301, '/b?x=1', '<a href="/b?x=1">Moved Permanently</a>.\n\n'],
      [r.res.statusCode, r.res.headers.location, r.body]);
saw(`GET /a/../b?x=1 -> ${r.res.statusCode} ${r.res.statusMessage}, location ${r.res.headers.location}`);

const long = '/' + 'c'.repeat(3000);
r = await request('GET', long);
check('chunked', ['chunked', undefined, `Hello, "${long}"`],
      [r.res.headers['transfer-encoding'], r.res.headers['content-length'], r.body]);
saw(`GET /c...c (3000 letters) -> transfer-encoding ${r.res.headers['transfer-encoding']}, ${r.body.length} bytes`);

r = await request('GET', '/%F0%9F%98%80%7F');
check('quoted', 'Hello, "/😀\\u007f"', r.body);
saw(`GET /%F0%9F%98%80%7F -> ${r.body}`);

check('sockets for seven requests', 1, sockets.size);
saw(`seven requests on ${sockets.size} socket`);
agent.destroy();
process.exit(failures ? 1 : 0);
