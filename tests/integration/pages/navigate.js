// The same server under another name is another origin.
location.href = "http://127.0.0.1:1420/other.html";
