// velmor-headless: the launcher's start-up and commands behind a JSON-lines shell on stdio.
int main() { return 0; }
