// The HTTP client object through ZeltanEngine::Run against the loopback HTTP peer.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/servers/servers.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::Tree;
using namespace std::chrono_literals;

// Gives null when the peer does not start. If PeersRequired() holds, that also records a failure,
// which does not leave the function, so the caller still has to check the pointer. The failure
// stays on the test even when NEED_PEER then skips the rest of it.
std::unique_ptr<testservers::HttpEcho> echoPeer(bool tls = false) {
  std::string why;
  auto p = testservers::StartHttpEcho(tls, &why);
  if (!p && testservers::PeersRequired()) ADD_FAILURE() << why;
  return p;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would go on to use a null peer.
#define NEED_PEER(p) \
  if (!(p)) GTEST_SKIP() << "the HTTP peer did not start"

// The script gets the peer's address as U and a helper that sends to /echo and reads the JSON.
std::string prelude(const testservers::HttpEcho& p) {
  // The address goes between single quotes without escaping. echo throws unless the response is Ok
  // and then parses the body, so it suits only requests that must succeed and whose answer has a
  // body; HEAD is therefore called directly. eq compares with !==, so 0 and '' differ, and two
  // arrays are equal only if they are the same object, which is why lists are compared through
  // JSON.stringify.
  return "const U = '" + p.url() + "';\n" + R"(
    function echo(o, call) { const r = call(o.Url(U + '/echo')); if (!r.Ok()) throw Error(r.ErrorMsg()); return JSON.parse(r.BodyAsString()); }
    function eq(a, b, what) { if (a !== b) throw Error(what + ': ' + JSON.stringify(a) + ' !== ' + JSON.stringify(b)); }
  )";
}

// One script makes all the requests and reads back from /echo what the peer received. The first
// mismatch throws and ends the script, so the cases after it are not tried.
TEST(HttpCli, RequestsAsTheyGoOut) {
  auto p = echoPeer();
  NEED_PEER(p);
  Engine t;
  // Has to be set before the run, since a run works on its own copy of the host's settings. The
  // same value is expected twice: in _meta right after construction, and in the User-Agent header
  // when the script sets none of its own.
  t.eng->OnUserAgentNeeded = [] { return std::string("vornd"); };
  // In the form case b is first 'x y' and then '2': the later value replaces the earlier one, the
  // names go out sorted, and '&=' is escaped, which gives a=%26%3D&b=2. In the authorization cases
  // basic sends the base64 of "u:p", which is dTpw, while ApiKey puts 'k1' after "Basic " as it
  // stands. An empty password makes basic give way to the bearer token. Timeouts are cut to whole
  // seconds, so 2.9 becomes 2, and text that is no number becomes 0.
  EXPECT_SCRIPT_OK(t, prelude(*p) + R"(
    const fresh = new HttpCli('http://ignored.example');
    eq(fresh._meta.url, '', 'constructor arguments are ignored');
    eq(fresh._meta.userAgent, 'vornd', 'user agent');
    let e = echo(new HttpCli(), o => o.Get());
    eq(e.method, 'GET', 'method');
    eq(e.headers['User-Agent'], 'vornd', 'user agent sent');
    eq(e.headers['Accept'], undefined, 'no Accept of the library');

    // Builders without an argument store "undefined"; Header and FormField without a name do nothing.
    e = echo(new HttpCli().Accept().Header().FormField(), o => o.Get());
    eq(e.headers['Accept'], 'undefined', 'accept');
    eq(e.body, '', 'no form');

    // Timeout conversions.
    for (const [v, want] of [[2.9, 2], ['soon', 0], [0, 0], [-5, -5]]) eq(new HttpCli().Timeout(v)._meta.timeout, want, 'timeout ' + v);

    // Body types: an object as JSON, text as text, a number as JSON; an explicit type wins.
    e = echo(new HttpCli().ReqBody({a: [1, 'x']}), o => o.Post());
    eq(e.body, '{"a":[1,"x"]}', 'object body');
    eq(e.headers['Content-Type'], 'application/json; charset=utf-8', 'json type');
    e = echo(new HttpCli().ReqBody('hello'), o => o.Post());
    eq(e.headers['Content-Type'], 'text/plain; charset=utf-8', 'text type');
    e = echo(new HttpCli().ReqBody(42), o => o.Put());
    eq(e.body, '42', 'number body');
    eq(e.headers['Content-Type'], 'application/json; charset=utf-8', 'a number is JSON');
    e = echo(new HttpCli().Header('content-type', 'application/xml').ReqBody('<a/>'), o => o.Post());
    eq(e.headers['Content-Type'], 'application/xml', 'explicit type');
    e = echo(new HttpCli().Header('content-type', '').ReqBody('[1]'), o => o.Post());
    eq(e.headers['Content-Type'], 'application/json; charset=utf-8', 'empty explicit type lets the type be found');
    const cyc = {}; cyc.self = cyc;
    eq(new HttpCli().ReqBody(cyc)._meta.reqBody, '[object Object]', 'a cycle gives the text form');
    eq(new HttpCli().ReqBody('x').ReqBody()._meta.reqBody, '', 'ReqBody without an argument empties');

    // A call's body is for that call only; Get, Head and Delete send the stored body.
    const o = new HttpCli().Url(U + '/echo').ReqBody('stored');
    eq(JSON.parse(o.Post('once').BodyAsString()).body, 'once', 'body for this call');
    eq(JSON.parse(o.Post().BodyAsString()).body, 'stored', 'stored body again');
    eq(JSON.parse(o.Get().BodyAsString()).body, 'stored', 'GET with the stored body');
    eq(JSON.parse(o.Delete().BodyAsString()).method, 'DELETE', 'DELETE');
    eq(JSON.parse(o.Delete().BodyAsString()).body, 'stored', 'DELETE with the stored body');
    eq(o.Head().StatusCode(), 200, 'HEAD');

    // Do: the method unchanged, empty is GET, missing is "undefined", no token fails.
    eq(JSON.parse(new HttpCli().Url(U + '/echo').Do('get').BodyAsString()).method, 'get', 'lower case');
    eq(JSON.parse(new HttpCli().Url(U + '/echo').Do('').BodyAsString()).method, 'GET', 'empty');
    eq(JSON.parse(new HttpCli().Url(U + '/echo').Do().BodyAsString()).method, 'undefined', 'missing');
    eq(JSON.parse(new HttpCli().Url(U + '/echo').Do('OPTIONS', 'b').BodyAsString()).body, 'b', 'Do body');
    const bad = new HttpCli().Url(U + '/echo').Do('BAD METHOD');
    eq(bad.IsValid(), false, 'no token');

    // Form fields win over a body and over a Content-Type header, with the warning.
    e = echo(new HttpCli().Header('Content-Type', 'text/csv').FormField('b', 'x y').FormField('a', '&=').FormField('b', '2').ReqBody('ignored'), o => o.Post());
    eq(e.body, 'a=%26%3D&b=2', 'form');
    eq(e.headers['Content-Type'], 'application/x-www-form-urlencoded', 'form type');

    // Authorization: basic wins over bearer over the API key over the script's header.
    const auth = (o) => echo(o.Header('Authorization', 'mine'), x => x.Get()).headers['Authorization'];
    eq(auth(new HttpCli()), 'mine', 'script header');
    eq(auth(new HttpCli().ApiKey('k1')), 'Basic k1', 'api key');
    eq(auth(new HttpCli().ApiKey('k1').Bearer('t1')), 'Bearer t1', 'bearer');
    eq(auth(new HttpCli().ApiKey('k1').Bearer('t1').BasicAuth('u', 'p')), 'Basic dTpw', 'basic');
    eq(auth(new HttpCli().Bearer('t1').BasicAuth('u', '')), 'Bearer t1', 'basic without a password');
    eq(echo(new HttpCli().UserAgent('mine/1'), x => x.Get()).headers['User-Agent'], 'mine/1', 'user agent');
  )");
  // Comparing the whole list shows that the warning comes once, from the request with both form
  // fields and a body. The many other ReqBody calls in the script, even the one given a cycle,
  // must add no comment under this name.
  auto warns = t.comments("ReqBody");
  EXPECT_EQ(warns,
            std::vector<std::string>{
                "both form fields and a request body were set; the form fields win and the request body is ignored"});
  // The list above holds only message texts, so the level and function name are looked for here.
  // The level has no closing quote in the pattern, so "warn" and "warning" both match.
  EXPECT_TRUE(t.has({"\"level\":\"warn", "\"fn\":\"ReqBody\""}));
}

// Covers what a script sees of a response: a status outside success is still a valid response with
// a readable body, while an exchange that failed gives an invalid one with status 0, null headers
// and an error text.
TEST(HttpCli, ResponsesBodiesAndFailures) {
  auto p = echoPeer();
  NEED_PEER(p);
  Tree tree;
  Engine t;
  // Reading the body uses it up: a second read gives '' and a later save still succeeds but writes
  // an empty file. A failed exchange differs, as its save returns false and creates no file. The
  // gzip answer has length -1 once it is unpacked, because the declared length was that of the
  // packed bytes; with an Accept-Encoding from the script the bytes stay packed and begin with
  // 0x1f. Three redirects are followed and eleven are refused, so the limit lies between them.
  EXPECT_SCRIPT_OK(t, prelude(*p) + "const D = '" + tree.path() + "';\n" + R"(
    const get = (path) => new HttpCli().Url(U + path).Get();
    let r = get('/status/204');
    eq(r.Ok(), true, '204');
    eq(r.BodyAsString(), '', '204 body');
    eq(r.Error(), null, 'no error');
    eq(r.ErrorMsg(), '', 'no error text');
    r = get('/status/500');
    eq(r.IsValid(), true, '500 valid');
    eq(r.Ok(), false, '500 not ok');
    eq(r.ErrorMsg(), 'HTTP 500 Internal Server Error', '500 text');
    eq(String(r.Error()), 'HTTP 500 Internal Server Error', 'error object');
    eq(r.BodyAsString(), 'status 500', 'body of a failed status');
    eq(get('/status/599').ErrorMsg(), 'HTTP 599', 'no reason phrase');
    eq(get('/status/404').ErrorMsg(), 'HTTP 404 Not Found', '404');

    r = get('/echo');
    eq(r.ContentType(), 'application/json', 'content type');
    if (r.ContentLength() <= 0) throw Error('declared length');
    if (r.BodyAsString().length === 0) throw Error('first read');
    eq(r.BodyAsString(), '', 'the body is read once');
    eq(r.BodySaveToFile(D + '/after.txt'), true, 'save after the read');
    eq(ReadTextFile(D + '/after.txt'), '', 'empty file');

    r = get('/cookies');
    const c = r.Cookies();
    eq(c.length, 2, 'two cookies');
    eq(c[0].Name + '=' + c[0].Value + ' ' + c[0].HttpOnly, 'a=1 true', 'first cookie');
    eq(c[1].Name + '=' + c[1].Value + ' ' + c[1].MaxAge + ' ' + c[1].Secure, 'b=2 60 true', 'second cookie');
    eq(r.Headers()['Set-Cookie'], 'a=1; Path=/; HttpOnly', 'first Set-Cookie only');
    eq(JSON.stringify(r.Encoding()), '[]', 'no transfer coding');

    // gzip is asked for and undone unless the script names an Accept-Encoding.
    r = get('/gzip');
    eq(r.BodyAsString(), 'squeezed '.repeat(100), 'gunzipped');
    eq(r.ContentLength(), -1, 'length undeclared');
    eq(r.Headers()['Content-Encoding'], undefined, 'coding removed');
    r = new HttpCli().Url(U + '/gzip').Header('Accept-Encoding', 'gzip').Get();
    eq(r.Headers()['Content-Encoding'], 'gzip', 'raw coding');
    eq(r.BodyAsBytes()[0], 0x1f, 'raw gzip bytes');

    eq(JSON.parse(get('/redirect/3').BodyAsString()).path, '/echo', 'redirects');
    r = get('/redirect/11');
    eq(r.IsValid(), false, 'too many redirects');
    if (!/redirect/i.test(r.ErrorMsg())) throw Error(r.ErrorMsg());

    r = get('/big?n=1048576');
    eq(r.BodySaveToFile(D + '/big.bin'), true, 'save');
    eq(FileSizeOf(D + '/big.bin'), 1048576, 'saved size');

    for (const url of ['::not a url', 'http://127.0.0.1:1/x']) {
      r = new HttpCli().Url(url).Get();
      eq(r.IsValid(), false, url);
      eq(r.Ok(), false, url);
      eq(r.StatusCode(), 0, url);
      eq(r.Headers(), null, url);
      eq(r.BodyAsString(), '', url);
      eq(r.BodySaveToFile(D + '/none.txt'), false, url);
      if (r.ErrorMsg() === '' || String(r.Error()) !== r.ErrorMsg()) throw Error('error text for ' + url);
    }
    eq(FileExists(D + '/none.txt'), false, 'nothing saved');
  )");
}

// The time-out cases wait in real time, about 2 s, 1 s and 2 s, so this test takes some five
// seconds even when it passes.
TEST(HttpCli, TimeOutsCertificatesAndADamagedObject) {
  auto p = echoPeer();
  // A second peer, because one peer speaks either plain HTTP or TLS. Its self-signed certificate
  // is what the client must refuse by default and accept after InsecureSkipVerify.
  auto s = echoPeer(true);
  NEED_PEER(p);
  NEED_PEER(s);
  Engine t;
  // With a limit of 2 s and a body that takes 5 s, the head has already made the response Ok when
  // time runs out. The cut shows only as an empty BodyAsString, so Ok alone does not tell a script
  // that the body arrived. When the head itself is late, the response is invalid.
  EXPECT_SCRIPT_OK(t, prelude(*p) + "const S = '" + s->url() + "';\n" + R"(
    // Timeout(2.9) is 2 s for the whole exchange: the head comes, the body is cut off.
    let r = new HttpCli().Url(U + '/slow?body=5').Timeout(2.9).Get();
    eq(r.Ok(), true, 'head in time');
    eq(r.BodyAsString(), '', 'body cut off');
    r = new HttpCli().Url(U + '/slow?head=5').Timeout(1).Get();
    eq(r.IsValid(), false, 'no head in time');
    eq(r.StatusCode(), 0, 'no status');

    r = new HttpCli().Url(S + '/echo').Get();
    eq(r.IsValid(), false, 'a self-signed certificate is refused');
    r = new HttpCli().Url(S + '/echo').InsecureSkipVerify().Get();
    eq(r.Ok(), true, 'insecure mode: ' + r.ErrorMsg());
  )");

  // Without a time-out of its own an exchange ends with the run.
  Error err = t.run(prelude(*p) + "new HttpCli().Url(U + '/slow?head=60').Get(); Log('after');", 2s);
  // The peer holds the head back for 60 s and the run may last 2 s. The request has no limit of
  // its own, so the run's limit stops it, and the error is the run's time-out rather than an
  // invalid response handed to the script.
  EXPECT_EQ(ErrorText(err), "script execution timed out: run loop halted");

  // A replaced or deleted "_meta" makes every later method end the run.
  for (std::string damage : {"o._meta = {url: 'x'}", "delete o._meta"}) {
    // Each kind of damage gets a run of its own, since the first call of a method on the damaged
    // object ends the run. The finally block is there to show whether the script gets control
    // back.
    err = t.run("const o = new HttpCli(); " + damage + "; try { o.Url('y'); } finally { Log('finally'); }");
    // The replacement object has a url field and is refused all the same: what counts is the
    // native type behind _meta, not the fields it shows.
    EXPECT_EQ(ErrorText(err), "scripting engine recovered from: HTTP call metadata is not of type *httpCallMeta")
        << damage;
  }
  // Neither 'after' nor 'finally' may have been logged. An ordinary script exception would have
  // run the finally block, so its silence shows that both ways of ending a run cannot be held up
  // by the script.
  EXPECT_TRUE(t.comments("Log").empty());
}

}  // namespace
}  // namespace vorn::zeltan
