"""A URL that is no Subversion repository says so in one line that names
the URL and the server's status: a plain web page answering 200, a 404, a
410, and a redirect, which trelk does not follow.  Nothing is written."""

import os
import unittest

import harness as h

MORE = """\
LoadModule alias_module {mods}/mod_alias.so
DocumentRoot {www}
<Directory {www}>
  Require all granted
</Directory>
Redirect gone /gone
RedirectMatch 404 ^/nothing/
RedirectMatch 301 ^/moved/(.*)$ /base/$1
RedirectMatch 302 ^/elsewhere/(.*)$ http://127.0.0.1:1/base/$1
""".replace("{mods}", h.APACHE_MODULES)


class NotRepository(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workspace = h.Workspace("trelk-notrepo-")
        cls.repository = h.Repository(cls.workspace)
        cls.repository.commit({"head/a.txt": h.f(b"a\n")})
        www = cls.workspace.mkdir("www")
        os.makedirs(os.path.join(www, "pages"))
        with open(os.path.join(www, "pages", "index.html"), "w") as out:
            out.write("<html><body>A web site</body></html>\n")
        cls.servers = h.Servers(cls.workspace, cls.repository, ("http", "https"), more=MORE.replace("{www}", www))
        h.write_configuration()

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()
        cls.workspace.cleanup()

    def test_cases(self):
        cases = [
            # (protocol, branch, the end of the message after the URL)
            ("http", "pages/index.html", ' is no Subversion repository: the server answered "200 OK".'),
            ("https", "pages", ' is no Subversion repository: the server answered "200 OK".'),
            ("http", "nothing/here", ' is no Subversion repository: the server answered "404 Not Found".'),
            ("https", "gone/head", ' is no Subversion repository: the server answered "410 Gone".'),
            ("http", "moved/head", ' answered "301 Moved Permanently", to http://127.0.0.1:%d/base/head: '
             'trelk does not follow it; point host= and branch= at the repository.'
             % self.servers.port("http")),
            ("https", "elsewhere/head", ' answered "302 Found", to http://127.0.0.1:1/base/head: '
             'trelk does not follow it; point host= and branch= at the repository.'),
        ]
        for protocol, branch, message in cases:
            with self.subTest(protocol=protocol, branch=branch):
                client = h.Client(self.workspace, self.servers, protocol)
                port = self.servers.port(protocol)
                tls = {"SSL_CA_CERT_FILE": self.servers.apache.ca_file} if protocol == "https" else None
                result = h.trelk("-p", protocol, "-h", "127.0.0.1", "-o", port, "-b", branch,
                                 "-l", client.target, "-k", client.work, tls=tls)
                url = "%s://127.0.0.1:%d/%s" % (protocol, port, branch)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, "", "trelk: %s%s\n" % (url, message)))
                self.assertEqual(os.listdir(client.target), [])
                self.assertEqual(sorted(os.listdir(client.work)), [h.SECTION + ".lock"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
