// One GET through Azure/go-ntlmssp: ntlm_login URL USER PASSWORD; prints "status N".
package main

import (
	"fmt"
	"net/http"
	"os"
	"time"

	ntlmssp "github.com/Azure/go-ntlmssp"
)

func main() {
	client := &http.Client{
		Transport: ntlmssp.Negotiator{RoundTripper: &http.Transport{}},
		Timeout:   10 * time.Second,
	}
	request, err := http.NewRequest("GET", os.Args[1], nil)
	if err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	request.SetBasicAuth(os.Args[2], os.Args[3])
	response, err := client.Do(request)
	if err != nil {
		fmt.Println("error", err)
		os.Exit(1)
	}
	response.Body.Close()
	fmt.Println("status", response.StatusCode)
}
