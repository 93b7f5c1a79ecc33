namespace merlowclient {}
