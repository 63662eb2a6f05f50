// The BigQuery peer seen through Google's official JavaScript client (npm @google-cloud/bigquery, logging in
// with google-auth-library's service-account client).
// Usage: node check_bigquery.mjs <https port of the peer> <key file> (the peer's CA through NODE_EXTRA_CA_CERTS)
// Google's client signs for and posts to Google's own token address; its transporter is pointed at the peer's
// (the key file's token_uri) and the assertion's audience set to it, as the peer checks.
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import { BigQuery } from '@google-cloud/bigquery';
import { JWT, gaxios } from 'google-auth-library';

const [port, keyFile] = process.argv.slice(2);
const key = JSON.parse(readFileSync(keyFile, 'utf8'));

function client(privateKey) {
  const transporter = new gaxios.Gaxios();
  transporter.interceptors.request.add({
    resolved: async (options) => {
      if (String(options.url).startsWith('https://oauth2.googleapis.com/token')) options.url = new URL(key.token_uri);
      return options;
    },
  });
  const authClient = new JWT({
    email: key.client_email,
    key: privateKey,
    keyId: key.private_key_id,
    scopes: ['https://www.googleapis.com/auth/bigquery'],
    additionalClaims: { aud: key.token_uri },
    transporter,
  });
  return new BigQuery({ projectId: key.project_id, apiEndpoint: `https://127.0.0.1:${port}`, authClient });
}

const bq = client(key.private_key);
const [datasets] = await bq.getDatasets({ autoPaginate: true });
assert.deepEqual(datasets.map((d) => d.id), ['sales', 'shared', 'zeta']);
console.log('datasets over pages:', datasets.map((d) => d.id).join(', '));

let [rows] = await bq.query({ query: 'SELECT region, amount, n, d, ok FROM `qv-official.sales.facts` ORDER BY n' });
assert.equal(rows.length, 5);
assert.equal(rows[0].region, 'Berlin');
assert.equal(rows[1].region, null);
assert.equal(rows[0].n, 1);
assert.equal(rows[0].ok, true);
assert.equal(rows[0].d.value, '2024-03-05');
assert.equal(String(rows[0].amount), '12.5');
console.log('paged result:', JSON.stringify(rows));

[rows] = await bq.query({
  query: 'SELECT definition FROM `qv-official.sales.olap_definition` WHERE id = @id',
  params: { id: "it's a \\ cube" },
  types: { id: 'STRING' },
});
assert.deepEqual(rows, [{ definition: 'odd one' }]);
console.log('named STRING parameter:', JSON.stringify(rows));

await assert.rejects(bq.query({ query: 'SELECT * FROM `qv-official.sales.nowhere`' }), (e) => {
  assert.equal(e.code, 404);
  console.log('404:', e.message);
  return true;
});
await assert.rejects(bq.query({ query: 'SELECT nonsense FROM `qv-official.sales.facts`' }), (e) => {
  assert.equal(e.code, 400);
  console.log('400:', e.message);
  return true;
});

// A bad day at the service, as the peer plays it on request: the client must bear it as it bears Google's.
async function control(body) {
  const reply = await fetch(`https://127.0.0.1:${port}/_peer/control`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(reply.status, 200);
}
await control({ route: 'query', faults: [
  { status: 503, reason: 'backendError', message: 'Error encountered during execution. Retrying may solve the problem.' },
  { status: 429, reason: 'rateLimitExceeded', message: 'Exceeded rate limits' }] });
[rows] = await bq.query({ query: 'SELECT n FROM `qv-official.sales.facts` ORDER BY n' });
assert.deepEqual(rows.map((r) => r.n), [1, 2, 3, 4, 5]);
console.log('a 503 and a 429 retried:', JSON.stringify(rows));
await control({ delay: 1, polls: 3 });
[rows] = await bq.query({ query: 'SELECT 7 AS seven' });
assert.deepEqual(rows, [{ seven: 7 }]);
console.log('a slow job polled until it ends:', JSON.stringify(rows));

const { privateKey } = (await import('node:crypto')).generateKeyPairSync('rsa', {
  modulusLength: 2048,
  privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
  publicKeyEncoding: { type: 'spki', format: 'pem' },
});
await assert.rejects(client(privateKey).getDatasets(), (e) => {
  assert.match(String(e.message), /invalid_grant|Invalid JWT Signature/);
  console.log('bad signature refused:', e.message);
  return true;
});
console.log('BigQuery peer: all checks passed');
